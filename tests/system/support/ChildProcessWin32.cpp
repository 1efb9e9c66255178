/*
 * Runs a test's child process on Windows with anonymous pipes on its standard input and output,
 * sharing the test's standard error. start builds a command line that the child's C runtime splits
 * back into the given arguments. readLine polls the output pipe because it cannot wait with a
 * time-out. wait also closes the process handle, so the destructor kills and waits only for a
 * child not yet waited for.
 */
#include "ChildProcess.h"

#include "os/win32/Win32Handles.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace testsupport {

namespace {

HANDLE asHandle(void* handle)
{
    return static_cast<HANDLE>(handle);
}

void closeHandle(void*& handle)
{
    if (handle != nullptr) {
        ::CloseHandle(asHandle(handle));
        handle = nullptr;
    }
}

// One argument quoted so that the C runtime of the child splits it back
// into exactly this text.
std::string quoted(const std::string& argument)
{
    // An argument with no blank, tab or quote goes out as it is; an empty one is quoted so it
    // still counts as an argument.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string result = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // With no backslashes before it, a quote gets one backslash: a"b goes out as "a\"b".
            result.append(backslashes * 2 + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        result += c;
    }
    result.append(backslashes, '\\');
    result += '"';
    return result;
}

} // namespace

ChildProcess::~ChildProcess()
{
    if (process_ != nullptr) {
        kill();
        wait(5000);
    }
    closeInput();
    closeHandle(output_);
    closeHandle(process_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args)
{
    using sys::win32::UniqueHandle;
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return false;
    UniqueHandle childInput(readEnd);
    UniqueHandle ourInput(writeEnd);
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return false;
    // If the child also held the test's ends, closeInput would not end its input and its exit
    // would not end our reads; the two calls below keep them out.
    UniqueHandle ourOutput(readEnd);
    UniqueHandle childOutput(writeEnd);
    // Only the child's ends are inherited.
    ::SetHandleInformation(ourInput.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(ourOutput.get(), HANDLE_FLAG_INHERIT, 0);

    std::string commandLine = quoted(program);
    for (const auto& a : args)
        commandLine += " " + quoted(a);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.get();
    startup.hStdOutput = childOutput.get();
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &info))
        return false;
    ::CloseHandle(info.hThread);
    // The thread handle is not needed. The process handle is kept for kill and wait, and the
    // test's pipe ends leave their UniqueHandle owners for the members.
    process_ = info.hProcess;
    input_ = ourInput.release();
    output_ = ourOutput.release();
    return true;
}

std::string ChildProcess::readLine(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (output_ == nullptr || std::chrono::steady_clock::now() >= deadline)
            return {};
        // Anonymous pipes cannot wait with a time-out: look, then read what is there.
        DWORD available = 0;
        if (!::PeekNamedPipe(asHandle(output_), nullptr, 0, nullptr, &available, nullptr))
            return {}; // the child has closed its end
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char chunk[256];
        DWORD n = 0;
        // Reading at most what PeekNamedPipe reported keeps ReadFile from blocking past the
        // deadline.
        if (!::ReadFile(asHandle(output_), chunk, available < sizeof chunk ? available : sizeof chunk, &n, nullptr) ||
            n == 0)
            return {};
        buffered_.append(chunk, n);
    }
}

void ChildProcess::writeLine(const std::string& line)
{
    if (input_ == nullptr)
        return;
    const std::string text = line + "\r\n";
    DWORD written = 0;
    ::WriteFile(asHandle(input_), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ChildProcess::closeInput()
{
    closeHandle(input_);
}

void ChildProcess::kill()
{
    // TerminateProcess sets exit code 1, so wait after kill returns 1, not -1 as on POSIX.
    if (process_ != nullptr)
        ::TerminateProcess(asHandle(process_), 1);
}

int ChildProcess::wait(int timeoutMs)
{
    if (process_ == nullptr)
        return -1;
    if (::WaitForSingleObject(asHandle(process_), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    const BOOL ok = ::GetExitCodeProcess(asHandle(process_), &code);
    // The handle is closed once the code is read, so a second wait returns -1 and the destructor
    // does not kill again.
    closeHandle(process_);
    return ok ? static_cast<int>(code) : -1;
}

} // namespace testsupport
