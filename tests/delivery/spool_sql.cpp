/*
 * Runs SQL over a connection opened anew for each call, gathering the rows as text.
 */
#include "spool_sql.h"

#include <sqlite3.h>

namespace spooltest {

std::string sql_on(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        auto collect = [](void* arg, int n, char** values, char**) {
            std::string& text = *static_cast<std::string*>(arg);
            for (int i = 0; i < n; ++i)
                text += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
            text += "\n";
            return 0;
        };
        char* error = nullptr;
        // Rows gathered before a failing statement stay in the text, ahead of its error line.
        if (sqlite3_exec(db, sql.c_str(), collect, &out, &error) != SQLITE_OK)
            out += std::string("error: ") + (error ? error : "?") + "\n";
        sqlite3_free(error);
    }
    // A failed open usually leaves a handle too, so this runs either way.
    sqlite3_close(db);
    return out;
}

}  // namespace spooltest
