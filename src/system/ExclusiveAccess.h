#pragma once
// Exclusive use of the host's shared data, negotiated through byte locks on
// the user-control file KTUSER.CTL in the host's server folder: each
// participant holds one user-slot byte while it runs, and the one that needs
// the data to itself also holds the exclusive byte, which it may take only
// while nobody else holds any lock in the file.

#include "os/ControlFile.h"

#include <string>

namespace sys {

class ExclusiveAccess final {
public:
    static constexpr int MaxUserSlots = 99;
    static constexpr int FileSize = 200;
    static constexpr int GuardByte = 0;
    static constexpr int ExclusiveByte = 1;
    static constexpr int SlotBase = 20; // slot n is the byte at SlotBase + n
    static constexpr int GuardAttempts = 50;
    static constexpr int ExclusiveTries = 21;

    // serverDirectory ends in a separator (ServerDirectory of the settings).
    ExclusiveAccess(std::string serverDirectory, bool bypassUserMonitoring);
    ~ExclusiveAccess();
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

    bool ObtainExclusiveAccess();
    void ReleaseExclusiveAccess();

    bool RegisterUser();
    int AcquireExclusiveLock();
    void ReleaseExclusiveLock();
    void UnregisterUser();
    bool OpenUserControlFile();
    bool CreateUserControlFile();
    bool LockGuardByte();
    void UnlockGuardByte();

    std::string controlFilePath() const;
    // Why the last ObtainExclusiveAccess failed when the reason is not the
    // locks of other participants (the file cannot be made or opened, or is
    // too short); empty otherwise.
    const std::string& failureReason() const { return failureReason_; }
    int userSlot() const { return UserSlot; }
    bool isOpen() const { return UserControlFile.isOpen(); }
    bool holdsExclusive() const { return exclusiveHeld_; }

private:
    void noteShortFile();

    std::string ServerDirectory;
    bool BypassUserMonitoring;
    ControlFile UserControlFile;
    int UserSlot = 0;
    bool exclusiveHeld_ = false;
    std::string failureReason_;
};

} // namespace sys
