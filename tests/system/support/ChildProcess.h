#pragma once
// A child process for tests: started with a pipe on its standard input and
// output, so a test can wait for a line it prints, tell it to stop, or kill it.

#include <string>
#include <vector>

namespace testsupport {

class ChildProcess final {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args);
    // The next line of output, without its line end; empty on end or time-out.
    std::string readLine(int timeoutMs = 10000);
    void writeLine(const std::string& line);
    void closeInput();
    void kill();                   // ends it at once (SIGKILL / TerminateProcess)
    int wait(int timeoutMs = 10000); // exit status; -1 on time-out or signal

private:
    std::string buffered_;
#ifdef _WIN32
    void* process_ = nullptr;
    void* input_ = nullptr;
    void* output_ = nullptr;
#else
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
#endif
};

} // namespace testsupport
