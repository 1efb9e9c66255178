#pragma once
// What the main window asks of its folder scanner: the folder type, the
// abort request and closing an open SFTP connection. The scanner component
// plugs in behind this once it is part of the build; until then the window
// keeps the settings here and there is never an open connection.

enum tFolderType { ftFtp, ftLocal, ftHttp };

class tFolderScannerLink final {
public:
    tFolderType FolderType = ftFtp;

    void SetAbort(bool Value) { FAbort = Value; }
    bool Aborted() const { return FAbort; }
    bool Connected() const { return false; }
    void Disconnect() {}

private:
    bool FAbort = false;
};
