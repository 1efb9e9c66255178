#pragma once
// Who may read or write the program's own files. POSIX: modes and owners,
// always on an open descriptor, never following a link. Windows: owners and
// access lists, on a handle that does not follow a reparse point.

#include <string>
#include <vector>

namespace sys {

// Takes read access away from group and others on a regular file (a link is
// not followed). False when the file could not be changed; removed (when
// given) tells whether it had such access.
bool removeReadAccessOfOthers(const std::string& path, bool* removed = nullptr);

// One path that another user than the administrator could change.
struct AccessFault {
    std::string path;
    std::string reason; // "is writable by group or others", "is owned by another user than root"
};

// The folder and file ownership rules of an elevated start: each existing
// path in files, the folders in folders, and every folder above the first
// folder up to the root must be owned by root and not writable by group or
// others. A folder above the first one with the sticky bit (such as /tmp)
// may be writable by others; the folders in folders may not, sticky or not.
// Missing files are no fault.
std::vector<AccessFault> findAccessFaults(const std::vector<std::string>& files,
                                          const std::vector<std::string>& folders);

// What a file the program keeps for itself between runs (a partial
// download) is, judged on the file, a link not followed. POSIX: a regular
// file of this process's effective user, mode 0600 (nothing for group and
// others), with one link. Windows: a file (no reparse point) owned by this
// process's user or its default owner (the administrators when elevated),
// that no other user may change, with one link.
struct KeptFile {
    bool exists = false;
    std::string fault; // empty when the file is as above: "is owned by another user", ...
};
KeptFile judgeKeptFile(const std::string& path);

} // namespace sys
