#pragma once
// What the folder scanner asks of the progress display it may be given (the
// main window's status bar): the busy animation around each transfer, the
// bytes pane and the progress. The scanner works the same with none.

#include <QtGlobal>

class TransferDisplay {
public:
    virtual ~TransferDisplay() = default;

    virtual void StartBusy() = 0;
    virtual void StopBusy() = 0;
    // Makes the bytes pane visible.
    virtual void ShowBytesPane() = 0;
    // Moves the progress bar on by Bytes.
    virtual void AdvanceProgress(qint64 Bytes) = 0;
    // The bytes caption: Count "of" the progress bar's maximum, for example
    // "1,024 of 20,480 bytes".
    virtual void ShowBytesCount(qint64 Count) = 0;
    // A new try of the file begins: the progress moves by Move (the bytes
    // already held, less what the display already counts), and the time
    // still to go is estimated from this try's rate alone.
    virtual void BeginAttempt(qint64 Move)
    {
        if (Move != 0)
            AdvanceProgress(Move);
    }
};
