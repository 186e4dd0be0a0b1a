#pragma once
// SQLite run directly on a spool file, beside the spool's own calls: to build
// fixtures and to read what the file holds.

#include <string>

namespace spooltest {

// Runs `sql` on the closed spool file at `path`; each result row is one line
// of its values joined by '|' (NULL for none), and a failure adds
// "error: <message>".
std::string sql_on(const std::string& path, const std::string& sql);

}  // namespace spooltest
