/*
 * Opens the real C library and a library name expected to be absent, and checks that a symbol
 * table is filled as a whole or not at all, that the failure text names the cause, and that an
 * open handle is reused without a second lookup.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using StrlenFn = size_t (*)(const char*);
using AbsFn = int (*)(int);

TEST(Dynlib, FillsEveryFunctionOrNone)
{
    StrlenFn length = nullptr;
    AbsFn absolute = nullptr;
    struct Case {
        const char* soname;
        const char* second;
        bool opens;
        const char* why;
    } cases[] = {
        {"libc.so.6", "abs", true, ""},
        {"libc.so.6", "no_such_function_here", false, "libc.so.6 lacks no_such_function_here"},
        {"libtavrix-none.so.9", "abs", false, "cannot open libtavrix-none.so.9: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        // Cleared for each row: the first row fills both slots, and the failing rows after it
        // check that they are still null.
        length = nullptr;
        absolute = nullptr;
        // strlen comes first and exists in libc, so with no_such_function_here second, storing
        // each address as it was found would leave length set and fail the null check below.
        const DynlibSymbol symbols[] = {{"strlen", &length}, {c.second, &absolute}};
        char why[256] = "";
        void* lib = dynlib_open(c.soname, symbols, DYNLIB_COUNT(symbols), why, why + sizeof why);
        EXPECT_EQ(lib != nullptr, c.opens);
        // Compares only as many bytes as the row gives, so the absent library's row can stop after
        // the colon and leave the rest of the message open.
        EXPECT_EQ(std::string(why).substr(0, strlen(c.why)), c.why);
        if (c.opens) {
            ASSERT_NE(length, nullptr);
            EXPECT_EQ(length("four"), 4u);
            EXPECT_EQ(absolute(-3), 3);
        } else {
            EXPECT_EQ(length, nullptr) << "a failed open leaves every slot as it was";
            EXPECT_EQ(absolute, nullptr);
        }
    }
}

TEST(Dynlib, OpensOnceAndKeepsTheHandle)
{
    StrlenFn length = nullptr;
    const DynlibSymbol symbols[] = {{"strlen", &length}};
    void* handle = nullptr;
    char why[256] = "";
    ASSERT_TRUE(dynlib_open_once(handle, "libc.so.6", symbols, 1, why, why + sizeof why)) << why;
    void* first = handle;
    // Emptied by hand so that a second lookup would show by filling it again.
    length = nullptr;
    EXPECT_TRUE(dynlib_open_once(handle, "libc.so.6", symbols, 1, why, why + sizeof why));
    EXPECT_EQ(handle, first);
    EXPECT_EQ(length, nullptr) << "an open library is not looked up again";
    void* none = nullptr;
    EXPECT_FALSE(dynlib_open_once(none, "libtavrix-none.so.9", symbols, 1, why, why + sizeof why));
    EXPECT_EQ(none, nullptr);
}

}  // namespace
