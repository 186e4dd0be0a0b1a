// The file output's attempts end through its loop: the first one of the
// process, from the state as loaded, and one begun on a second loop while
// the first still has one to tell.
#include "delivery/file_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/process.h"
#include "platform/loop.h"
#include "platform/results.h"

namespace {

struct Told {
    int count = 0;
    uint64_t lastToken = 0;
    int lastResult = -1;
};
Told told;

void onDone(uint64_t token, int result, const AnswerStatus&)
{
    ++told.count;
    told.lastToken = token;
    told.lastResult = result;
}

bool toldTwo(void*) { return told.count >= 2; }
bool toldOne(void*) { return told.count >= 1; }

int begin(Loop& loop, const std::string& url, const char* line, uint64_t token)
{
    return file_output_begin(loop, url.c_str(), line, strlen(line), token, onDone);
}

// One test, as the unit's state is the process's: the first attempt must
// meet the state exactly as loaded.
TEST(FileOutput, AttemptsAreToldOnTheLoopTheyBeganOn)
{
    TempDir dir;
    std::string url = "file://" + dir.file("readings.txt");

    Loop first;
    loop_init(first);
    ASSERT_EQ(begin(first, url, "a=1\n", 11), DELIVERY_BEGUN);
    loop_run_until(first, loop_now(first) + 5000, toldOne, nullptr);
    EXPECT_EQ(told.count, 1);
    EXPECT_EQ(told.lastToken, 11u);
    EXPECT_EQ(told.lastResult, HTTP_OK);

    // Begun on `first` and not told, then one on `second`: both are told
    // there, and `first` has nothing left to tell.
    told = Told{};
    ASSERT_EQ(begin(first, url, "b=2\n", 12), DELIVERY_BEGUN);
    Loop second;
    loop_init(second);
    ASSERT_EQ(begin(second, url, "c=3\n", 13), DELIVERY_BEGUN);
    loop_run_until(second, loop_now(second) + 5000, toldTwo, nullptr);
    EXPECT_EQ(told.count, 2);
    EXPECT_EQ(told.lastResult, HTTP_OK);
    (void)loop_round(first, 0);  // a round without waiting: any timer at 0 is due
    EXPECT_EQ(told.count, 2);

    file_output_reopen();
    EXPECT_EQ(read_file(dir.file("readings.txt")), "a=1\nb=2\nc=3\n");
}

}  // namespace
