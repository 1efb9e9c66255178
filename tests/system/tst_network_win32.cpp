// The connectivity probe through WinINet against servers on loopback: a
// small HTTP responder and a small FTP responder that records the login.

#include "os/Network.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

// A listening socket on 127.0.0.1 and a thread that serves each connection
// with the given conversation until the server is destroyed.
class LoopbackServer final {
public:
    using Conversation = std::function<void(SOCKET)>;

    explicit LoopbackServer(Conversation conversation) : conversation_(std::move(conversation))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        int size = sizeof address;
        if (listener_ == INVALID_SOCKET ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ::ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const SOCKET client = ::accept(listener_, nullptr, nullptr);
                if (client == INVALID_SOCKET)
                    return; // the listener was closed
                conversation_(client);
                ::closesocket(client);
            }
        });
    }
    ~LoopbackServer()
    {
        ::closesocket(listener_);
        if (thread_.joinable())
            thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }

private:
    Conversation conversation_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
};

// The next line the client sent (without CR LF); empty when it has gone.
std::string receiveLine(SOCKET socket)
{
    std::string line;
    char c = 0;
    while (::recv(socket, &c, 1, 0) == 1) {
        if (c == '\n')
            break;
        if (c != '\r')
            line += c;
    }
    return line;
}

void sendText(SOCKET socket, const std::string& text)
{
    ::send(socket, text.data(), static_cast<int>(text.size()), 0);
}

// A port on loopback that nothing listens on.
int closedPort()
{
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::closesocket(s);
    return ::ntohs(address.sin_port);
}

class NetworkWin32 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sys::startNetworking()); }
    void TearDown() override { sys::stopNetworking(); }
};

} // namespace

TEST_F(NetworkWin32, HttpProbeNeedsAServerThatAnswers)
{
    std::atomic<int> requests{0};
    LoopbackServer web([&](SOCKET client) {
        while (!receiveLine(client).empty()) {
        }
        ++requests;
        sendText(client, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    ASSERT_NE(web.port(), 0);
    EXPECT_TRUE(sys::connectProbeTarget("127.0.0.1", web.port(), true, 10));
    EXPECT_GE(requests.load(), 1);

    // Nothing listens: not reachable, although WinINet hands out a
    // connection handle for HTTP without contacting the server.
    EXPECT_FALSE(sys::connectProbeTarget("127.0.0.1", closedPort(), true, 10));
}

TEST_F(NetworkWin32, FtpProbeLogsInAnonymously)
{
    std::string user;
    std::string password;
    bool reachable = false;
    {
        LoopbackServer ftp([&](SOCKET client) {
            sendText(client, "220 ready\r\n");
            for (std::string line = receiveLine(client); !line.empty(); line = receiveLine(client)) {
                const std::string verb = line.substr(0, line.find(' '));
                const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
                if (verb == "USER") {
                    user = argument;
                    sendText(client, "331 password please\r\n");
                } else if (verb == "PASS") {
                    password = argument;
                    sendText(client, "230 logged in\r\n");
                } else if (verb == "PWD") {
                    sendText(client, "257 \"/\"\r\n");
                } else if (verb == "QUIT") {
                    sendText(client, "221 bye\r\n");
                    return;
                } else {
                    sendText(client, "200 ok\r\n");
                }
            }
        });
        ASSERT_NE(ftp.port(), 0);
        reachable = sys::connectProbeTarget("127.0.0.1", ftp.port(), false, 10);
    } // the server's thread has ended: what it recorded can be read
    EXPECT_TRUE(reachable);
    EXPECT_EQ(user, "anonymous");
    EXPECT_EQ(password.size(), 5u);
    EXPECT_EQ(password.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << password;

    EXPECT_FALSE(sys::connectProbeTarget("127.0.0.1", closedPort(), false, 10));
}
