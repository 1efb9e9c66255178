#include "os/Network.h"

#include <gtest/gtest.h>

TEST(Network, DottedAddressesAreTakenAsTheyAre)
{
    ASSERT_TRUE(sys::startNetworking());
    EXPECT_TRUE(sys::isDottedAddress("127.0.0.1"));
    EXPECT_TRUE(sys::isDottedAddress("10.1.2.3"));
    EXPECT_FALSE(sys::isDottedAddress("localhost"));
    EXPECT_FALSE(sys::isDottedAddress(""));
    EXPECT_FALSE(sys::isDottedAddress("1.2.3.4.5"));
}

TEST(Network, LookupFindsLoopbackAndFailsWithoutAsking)
{
    EXPECT_EQ(sys::lookupIPv4("localhost"), "127.0.0.1");
    // A label over 63 characters is refused by the resolver itself: no query is sent.
    EXPECT_FALSE(sys::lookupIPv4(std::string(70, 'x') + ".invalid"));
    EXPECT_FALSE(sys::lookupIPv4(""));
}

// A connected TCP pair on 127.0.0.1, made with the system's own sockets as a
// library such as libssh makes them.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace {

#ifdef _WIN32
using Socket = SOCKET;
using AddressSize = int;
constexpr Socket NoSocket = INVALID_SOCKET;
void closeSocket(Socket s)
{
    ::closesocket(s);
}
#else
using Socket = int;
using AddressSize = socklen_t;
constexpr Socket NoSocket = -1;
void closeSocket(Socket s)
{
    ::close(s);
}
#endif

class LoopbackPair final {
public:
    LoopbackPair()
    {
        const Socket listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        AddressSize size = sizeof address;
        if (listener == NoSocket || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        near_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (near_ != NoSocket && ::connect(near_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            far_ = ::accept(listener, nullptr, nullptr);
        closeSocket(listener);
    }
    ~LoopbackPair()
    {
        closeFar();
        if (near_ != NoSocket)
            closeSocket(near_);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool made() const { return near_ != NoSocket && far_ != NoSocket; }
    // The end the program holds, as the platform layer takes it.
    long long nearEnd() const { return static_cast<long long>(near_); }
    void sendFromFar(const char* text, int length) { ::send(far_, text, length, 0); }
    void closeFar()
    {
        if (far_ != NoSocket)
            closeSocket(std::exchange(far_, NoSocket));
    }

private:
    Socket near_ = NoSocket;
    Socket far_ = NoSocket;
};

} // namespace

TEST(Network, SocketWaitTellsQuietFromReadableAndLeavesTheDataUnread)
{
    ASSERT_TRUE(sys::startNetworking());
    LoopbackPair pair;
    ASSERT_TRUE(pair.made());
    EXPECT_EQ(sys::waitReadable(pair.nearEnd(), 0), sys::SocketWait::Quiet);
    EXPECT_TRUE(sys::socketConnected(pair.nearEnd()));

    pair.sendFromFar("x", 1);
    EXPECT_EQ(sys::waitReadable(pair.nearEnd(), 5000), sys::SocketWait::Readable);
    // Data waiting to be read is a live connection, and stays to be read.
    EXPECT_TRUE(sys::socketConnected(pair.nearEnd()));
    EXPECT_TRUE(sys::socketConnected(pair.nearEnd()));
    char byte = 0;
    EXPECT_EQ(::recv(static_cast<Socket>(pair.nearEnd()), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(sys::waitReadable(pair.nearEnd(), 0), sys::SocketWait::Quiet);
}

TEST(Network, APeersCloseOrOurShutdownIsNoConnection)
{
    ASSERT_TRUE(sys::startNetworking());
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.made());
        pair.closeFar();
        EXPECT_EQ(sys::waitReadable(pair.nearEnd(), 5000), sys::SocketWait::Readable);
        EXPECT_FALSE(sys::socketConnected(pair.nearEnd()));
    }
    {
        // The stall guard's way of ending a read that waits on a silent peer:
        // shut down from another thread, the read returns.
        LoopbackPair pair;
        ASSERT_TRUE(pair.made());
        std::atomic<int> received{2};
        std::thread reader([&] {
            char byte = 0;
            received = static_cast<int>(::recv(static_cast<Socket>(pair.nearEnd()), &byte, 1, 0));
        });
        sys::shutdownSocket(pair.nearEnd());
        for (int i = 0; i < 500 && received == 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int seen = received;
        pair.closeFar(); // ends the read in any case
        reader.join();
        EXPECT_LE(seen, 0) << "the read did not return when its socket was shut down";
        char byte = 0;
        EXPECT_LE(::recv(static_cast<Socket>(pair.nearEnd()), &byte, 1, 0), 0);
    }
    EXPECT_EQ(sys::waitReadable(-1, 0), sys::SocketWait::Failed);
    EXPECT_FALSE(sys::socketConnected(-1));
    sys::shutdownSocket(-1); // nothing to shut
}
