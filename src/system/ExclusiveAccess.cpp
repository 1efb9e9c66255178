/*
 * Negotiates exclusive use of the host's data through byte locks on KTUSER.CTL in the server
 * folder. ObtainExclusiveAccess opens or creates the file, registers the process by locking a free
 * slot byte, then retries taking the exclusive byte; ReleaseExclusiveAccess undoes both steps.
 * Every slot or exclusive lock change happens while the guard byte at offset 0 is held, so
 * participants change their locks one at a time. With bypass set, no locks are taken and the slot
 * stays 0. failureReason_ is set only for file problems, which ends retrying at once.
 */
#include "ExclusiveAccess.h"

#include "os/Timing.h"

namespace sys {

namespace {

// Runs body while the guard byte is held, and unlocks it whatever happens.
template <typename Body, typename Result> Result underGuard(ExclusiveAccess& access, Result failed, Body body)
{
    // The guard is tried GuardAttempts times with a wait between tries. If it is never obtained,
    // body does not run and the failure value is returned.
    if (!access.LockGuardByte())
        return failed;
    Result result = failed;
    // An exception from body counts as failure, and the guard is unlocked afterwards in every
    // case, so other participants are not left blocked.
    try {
        result = body();
    } catch (...) {
        result = failed;
    }
    access.UnlockGuardByte();
    return result;
}

} // namespace

ExclusiveAccess::ExclusiveAccess(std::string serverDirectory, bool bypassUserMonitoring)
    : ServerDirectory(std::move(serverDirectory)), BypassUserMonitoring(bypassUserMonitoring)
{
}

ExclusiveAccess::~ExclusiveAccess()
{
    UserControlFile.close();
}

std::string ExclusiveAccess::controlFilePath() const
{
    // The name is appended directly, so ServerDirectory must already end in a separator.
    return ServerDirectory + "KTUSER.CTL";
}

bool ExclusiveAccess::CreateUserControlFile()
{
    std::string content;
    // The content cycles through 'A' to 'Z' for FileSize bytes. That makes the file long enough
    // for every lock offset; the highest slot byte is 20 + 99 = 119.
    for (int i = 0; i < FileSize; ++i)
        content += static_cast<char>('A' + i % 26);
    std::string error;
    if (ControlFile::create(controlFilePath(), content, &error))
        return true;
    failureReason_ = "Unable to create the user control file [" + controlFilePath() + "]: " + error;
    return false;
}

bool ExclusiveAccess::OpenUserControlFile()
{
    // Opened as it is, or made when missing; never through a link.
    const std::string path = controlFilePath();
    // The first open passes no error text. Only the open after creating the file reports its
    // error.
    if (UserControlFile.open(path))
        return true;
    if (!CreateUserControlFile())
        return false;
    std::string error;
    if (UserControlFile.open(path, &error))
        return true;
    failureReason_ = "Unable to open the user control file [" + path + "]: " + error;
    return false;
}

void ExclusiveAccess::noteShortFile()
{
    failureReason_ =
        "The user control file [" + controlFilePath() + "] is shorter than " + std::to_string(FileSize) + " bytes";
}

bool ExclusiveAccess::LockGuardByte()
{
    for (int attempt = 0; attempt < GuardAttempts; ++attempt) {
        if (UserControlFile.lockByte(GuardByte))
            return true;
        sleepMs(waits().guardRetryMs);
    }
    return false;
}

void ExclusiveAccess::UnlockGuardByte()
{
    UserControlFile.unlockByte(GuardByte);
}

bool ExclusiveAccess::RegisterUser()
{
    if (!OpenUserControlFile())
        return false;
    if (BypassUserMonitoring) {
        UserSlot = 0;
        return true;
    }
    return underGuard(*this, false, [this] {
        char byte = 0;
        const int read = UserControlFile.readAt(ExclusiveByte, 1, &byte);
        // A read that succeeds but returns no byte means the file is too short, and the reason is
        // recorded. A failed read (negative) fails without a reason, so ObtainExclusiveAccess may
        // retry.
        if (read >= 0 && read < 1)
            noteShortFile();
        if (read != 1)
            return false;
        // Takes the lowest free slot from 1 to 99 and holds it until UnregisterUser. Registration
        // fails when all 99 slots are locked.
        for (int n = 1; n <= MaxUserSlots; ++n) {
            if (UserControlFile.lockByte(SlotBase + n)) {
                UserSlot = n;
                return true;
            }
        }
        return false;
    });
}

int ExclusiveAccess::AcquireExclusiveLock()
{
    if (BypassUserMonitoring)
        return 0;
    if (!UserControlFile.isOpen())
        return -1;
    return underGuard(*this, -1, [this] {
        char bytes[FileSize];
        // The read over the whole file must return all FileSize bytes; anything less fails this
        // attempt.
        const int read = UserControlFile.readAt(0, FileSize, bytes);
        if (read >= 0 && read < FileSize)
            noteShortFile();
        if (read != FileSize)
            return -1;
        if (!UserControlFile.lockByte(ExclusiveByte))
            return -1;
        exclusiveHeld_ = true;
        return 0;
    });
}

void ExclusiveAccess::ReleaseExclusiveLock()
{
    if (!UserControlFile.isOpen() || BypassUserMonitoring)
        return;
    // The exclusive byte is unlocked, and holdsExclusive cleared, only when the guard is obtained.
    if (LockGuardByte()) {
        UserControlFile.unlockByte(ExclusiveByte);
        exclusiveHeld_ = false;
        UnlockGuardByte();
    }
}

void ExclusiveAccess::UnregisterUser()
{
    if (!UserControlFile.isOpen())
        return;
    if (!BypassUserMonitoring && UserSlot > 0 && LockGuardByte()) {
        UserControlFile.unlockByte(SlotBase + UserSlot);
        UnlockGuardByte();
    }
    // Closing the file and resetting the slot happen even when the guard could not be taken.
    UserControlFile.close();
    UserSlot = 0;
    exclusiveHeld_ = false;
}

bool ExclusiveAccess::ObtainExclusiveAccess()
{
    failureReason_.clear();
    if (!RegisterUser())
        return false;
    // Makes up to 21 attempts with 20 waits in between, since no wait follows the last one.
    for (int attempt = 1; attempt <= ExclusiveTries; ++attempt) {
        if (AcquireExclusiveLock() >= 0)
            return true;
        if (!failureReason_.empty())
            break; // a short file does not grow by waiting
        if (attempt < ExclusiveTries)
            sleepMs(waits().exclusiveRetryMs);
    }
    // After a failed acquisition the slot is released again, so the process does not stay
    // registered.
    UnregisterUser();
    return false;
}

void ExclusiveAccess::ReleaseExclusiveAccess()
{
    // The exclusive byte is released before the slot byte, the reverse of the order in which they
    // were taken.
    ReleaseExclusiveLock();
    UnregisterUser();
}

} // namespace sys
