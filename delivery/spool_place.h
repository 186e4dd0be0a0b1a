#pragma once
// Internal to delivery/: where the spool may live, checked before SQLite
// opens anything there, so that nothing is ever made beside a device or
// a directory, and a new spool (and so its WAL, which SQLite gives the
// database's mode) is readable by its owner alone whatever the umask.
namespace spool_place {

// `given` is a regular file, a symlink to one (its target goes to
// `resolved`), or missing in an existing directory (then it is made,
// empty, mode 0600). SPOOL_OK with the file to open in `resolved`, or
// SPOOL_ERR with the reason in `why`.
int settle(const char* given, char* resolved, const char* resolvedEnd, char* why,
           const char* whyEnd);

}  // namespace spool_place
