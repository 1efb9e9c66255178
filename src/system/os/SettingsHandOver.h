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
// is taken back before it returns. A missing file is not lent (true).
bool lendSettings(const SettingsLoan& loan, unsigned uid);

enum class TakeBack {
    Nothing,    // no loan open, and the file is root's (or this process is not root)
    Restored,   // an open loan was ended
    Unrecorded, // the file belonged to another user without a record: made root's again
    Failed,     // the file could not be written (errno set); the record stays
};

// Ends an open loan; run after the installer has ended and at every start.
TakeBack takeBackSettings(const SettingsLoan& loan);

} // namespace sys
