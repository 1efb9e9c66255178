#pragma once
// Lending the settings file to an installer that runs as the desktop user.
// The installer may change one section alone (its result). Before the loan a
// copy of the whole file is kept, readable by root alone, beside it; it is
// also the durable record that a loan is open. The file lent has its secrets
// emptied and is given away through an open descriptor (a link is never
// followed). Taking it back reads only the result section from the lent file
// and writes the kept settings with it as a new file renamed into place (a
// new inode: a process that kept the old file open writes into nothing the
// program reads) and then removes the record. A crash at any point leaves a
// record that the next start takes back the same way.
// Windows: installers write the file as they are; nothing is lent.

#include <string>
#include <vector>

namespace sys {

struct SettingsLoan {
    std::string path;                    // the settings file
    std::string resultSection;           // the one section an installer may change
    std::vector<std::string> resultKeys; // its keys that are taken back
    std::string secretSection;           // where the secrets are
    std::vector<std::string> secretKeys; // emptied in the file lent
};

// The kept copy and record of an open loan: "." + name + ".kept" beside it.
std::string settingsLoanRecord(const std::string& path);

// Keeps the copy, empties the secrets and gives the file to user uid (POSIX).
// False, with errno set, when the loan could not be made; whatever was done
// is taken back before it returns. A missing file is not lent (true). While
// a loan is still open (its record exists) nothing is lent (EBUSY): the
// kept copy is never replaced.
bool lendSettings(const SettingsLoan& loan, unsigned uid);

// Where a settings file found with another user and no record is set aside:
// "." + name + ".untrusted" beside it, root's alone.
std::string settingsSetAside(const std::string& path);

enum class TakeBack {
    Nothing,  // no loan open, and the file is root's (or this process is not root)
    Restored, // an open loan was ended
    // The file belonged to another user without a record: whatever that user
    // wrote counts for nothing. The file as found is set aside, and the file
    // is written again, root's, with the result section's keys alone; the
    // keys left out ("[section] key") go to ignored.
    Unrecorded,
    Failed, // the file could not be written (errno set); the record stays
};

// Whether a loan of that file is open: its record exists (also when a
// take-back failed).
bool settingsLoanOpen(const std::string& path);

// Ends an open loan; run after the installer has ended and at every start.
TakeBack takeBackSettings(const SettingsLoan& loan, std::vector<std::string>* ignored = nullptr);

} // namespace sys
