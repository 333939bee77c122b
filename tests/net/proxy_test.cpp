// Proxy settings texts, the bytes of every request and the result of every
// reply, on the proxy handle alone (the sink's use of it runs in
// proxy_mt_test against fake proxies).
#include "framework/net/tl_netcodes.h"
#include "framework/net/tl_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace corvane;

namespace {

using Bytes = std::string;

// Names that resolve without asking any name server: "target.test" is
// 127.0.0.9, everything else is unknown.
bool TestLookup(const char* host, uint32_t* address) {
    if (std::strcmp(host, "target.test") != 0) return false;
    *address = htonl(0x7F000009);
    return true;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { TL_SetProxyNameLookup(TestLookup); }
    void TearDown() override { TL_SetProxyNameLookup(nullptr); }

    static CTLProxyHandle Handle(const char* text) {
        CTLProxyHandle h;
        h.Parse(text);
        return h;
    }
    // The first request for host:port, checking the size query first.
    static Bytes First(CTLProxyHandle& h, const char* host, uint16_t port) {
        const int32_t n = h.BuildRequest(nullptr, 0, host, port);
        if (n <= 0) return Bytes();
        Bytes out(static_cast<size_t>(n), '\0');
        EXPECT_EQ(n, h.BuildRequest(reinterpret_cast<uint8_t*>(out.data()), uint32_t(n), host, port));
        EXPECT_EQ(TL_PROXY_PHASE_SENT, h.GetPhase());
        return out;
    }
    // Feeds a reply, from a heap block of its exact size so that a read past
    // it is caught; the next request (if any) lands in *next.
    static int32_t Reply(CTLProxyHandle& h, const Bytes& reply, const char* host, uint16_t port, Bytes* next = nullptr,
                         uint32_t room = 4096) {
        const std::vector<uint8_t> block(reply.begin(), reply.end());
        Bytes out(room, '\0');
        const int32_t r =
            h.OnReply(block.data(), uint32_t(block.size()), reinterpret_cast<uint8_t*>(out.data()), room, host, port);
        if (next) *next = r > 0 ? out.substr(0, static_cast<size_t>(r)) : Bytes();
        return r;
    }
    // A handle of the settings whose first request for host:port went out.
    static CTLProxyHandle Started(const char* settings, const char* host, uint16_t port) {
        CTLProxyHandle h = Handle(settings);
        First(h, host, port);
        return h;
    }
};

TEST_F(ProxyTest, SettingsTextsInBothForms) {
    CTLProxyHandle h = Handle("proxy_addr=10.0.0.1&proxy_port=1080&proxy_ops=SOCKS5");
    EXPECT_EQ(TL_PROXY_SOCKS5, h.GetType());
    EXPECT_STREQ("10.0.0.1", h.GetAddress());
    EXPECT_EQ(1080, h.GetPort());
    EXPECT_EQ(0, h.IsEmpty());
    EXPECT_EQ(1, Handle("proxy_port=0").IsEmpty());
    EXPECT_EQ(1, Handle("10.0.0.1").IsEmpty());  // neither ':' nor '='
    EXPECT_EQ(1, Handle("").IsEmpty());
    EXPECT_EQ(1, Handle(nullptr).IsEmpty());
    // A port outside 16 bits names no proxy instead of another port.
    EXPECT_EQ(0, Handle("proxy_addr=h&proxy_port=70000").GetPort());
    EXPECT_EQ(0, Handle("h:-1").GetPort());

    h = Handle("10.0.0.1:8080:http");
    EXPECT_EQ(TL_PROXY_HTTP, h.GetType());
    EXPECT_EQ(8080, h.GetPort());
    EXPECT_EQ(TL_PROXY_SOCKS4, Handle("h:1:socks4").GetType());
    EXPECT_EQ(TL_PROXY_SOCKS4, Handle("h:1:anything").GetType());

    // Keys without regard to case, blanks dropped, unknown keys skipped; the
    // pairs apply in key order, so "proxy_pwd" wins over "proxy_enpwd".
    h = Handle(" Proxy_User = bob & proxy_pwd = secret & proxy_enpwd=XYZ&bogus=1&proxy_addr=h&proxy_port=1");
    EXPECT_STREQ("bob", h.GetUser());
    EXPECT_STREQ("secret", h.GetPassword());
    EXPECT_STREQ("", h.GetEncipheredPassword());
    EXPECT_EQ(0, h.IsEmpty());

    h = Handle("h:1:socks5:u:p:enc:ignored");
    EXPECT_STREQ("u", h.GetUser());
    EXPECT_STREQ("p", h.GetPassword());
    EXPECT_STREQ("enc", h.GetEncipheredPassword());
    // Parsing clears everything but the enciphered password.
    h.Parse("h2:2");
    EXPECT_STREQ("", h.GetUser());
    EXPECT_STREQ("", h.GetPassword());
    EXPECT_STREQ("enc", h.GetEncipheredPassword());
    EXPECT_EQ(TL_PROXY_SOCKS4, h.GetType());
    h.Parse("h:1:http:u:pw");  // a plain password drops the enciphered one
    EXPECT_STREQ("", h.GetEncipheredPassword());
    // A ':' anywhere selects the second form.
    EXPECT_EQ(1, Handle("proxy_addr=h&proxy_port=1&proxy_pwd=a:b").IsEmpty());

    EXPECT_EQ(-1, h.SetValue("", "x"));
    EXPECT_EQ(-1, h.SetValue(nullptr, "x"));
    EXPECT_EQ(-1, h.SetValue("proxy_addr", nullptr));
    EXPECT_EQ(-2, h.SetValue("proxy_host", "x"));
    EXPECT_EQ(0, h.SetValue("PROXY_OPS", "Socks5"));
    EXPECT_EQ(TL_PROXY_SOCKS5, h.GetType());
}

TEST_F(ProxyTest, FirstRequests) {
    // SOCKS4 takes an address, a name that resolves here in the address form,
    // one that does not by name; HTTP has the credential line even without a
    // user; SOCKS5 offers a login only with a user.
    const struct {
        const char* settings;
        const char* host;
        uint16_t port;
        Bytes request;
    } cases[] = {
        {"p:1:socks4", "10.1.2.3", 8080, Bytes("\x04\x01\x1f\x90\x0a\x01\x02\x03\x00", 9)},
        {"p:1:socks4", "target.test", 80, Bytes("\x04\x01\x00\x50\x7f\x00\x00\x09\x00", 9)},
        {"p:1:socks4", "unknown.test", 80, Bytes("\x04\x01\x00\x50\x00\x00\x00\x01\x00unknown.test\x00", 22)},
        {"p:1:socks4", "", 80, Bytes("\x04\x01\x00\x50\x00\x00\x00\x00\x00", 9)},
        {"p:1:http", "gw.test", 443,
         "CONNECT gw.test:443 HTTP/1.0\r\nHost: gw.test\r\nProxy-authorization: Basic \r\n\r\n"},
        {"p:1:http:Aladdin:open sesame", "gw.test", 443,
         "CONNECT gw.test:443 HTTP/1.0\r\nHost: gw.test\r\n"
         "Proxy-authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        {"p:1:socks5", "gw.test", 1, Bytes("\x05\x01\x00", 3)},
        {"p:1:socks5:u", "gw.test", 1, Bytes("\x05\x02\x02\x00", 4)},
    };
    for (const auto& c : cases) {
        CTLProxyHandle h = Handle(c.settings);
        EXPECT_EQ(c.request, First(h, c.host, c.port)) << c.settings << " " << c.host;
    }
    CTLProxyHandle h = Handle("p:1:http:Aladdin:open sesame");
    const std::string longHost(1100, 'h');  // a cut CONNECT line would name another host
    EXPECT_EQ(0, h.BuildRequest(nullptr, 0, longHost.c_str(), 1));

    h = Handle(("p:1:socks5:" + std::string(256, 'u')).c_str());  // no login could carry it
    EXPECT_EQ(0, h.BuildRequest(nullptr, 0, "gw.test", 1));

    // Too small a buffer: the length, nothing written, no phase change.
    h = Handle("p:1:socks5");
    uint8_t small[2] = {0xAA, 0xAA};
    EXPECT_EQ(3, h.BuildRequest(small, sizeof small, "gw.test", 1));
    EXPECT_EQ(0xAA, small[0]);
    EXPECT_EQ(TL_PROXY_PHASE_IDLE, h.GetPhase());
}

TEST_F(ProxyTest, HttpAndSocks4Replies) {
    // Without regard to case; the fake proxies answer the other HTTP cases.
    const std::pair<Bytes, int32_t> http[] = {{"HTTP/1.1 200 CONNECTION ESTABLISHED\r\n\r\n", 0},
                                              {"HTTP/1.1 200 oK\r\n\r\n", TL_PROXY_E_UNREACHABLE}};
    for (const auto& [reply, code] : http) {
        CTLProxyHandle h = Started("p:1:http", "gw.test", 443);
        EXPECT_EQ(code, Reply(h, reply, "gw.test", 443)) << reply;
        EXPECT_EQ(TL_PROXY_PHASE_DONE, h.GetPhase());
        // Once finished, replies change nothing.
        EXPECT_EQ(0, Reply(h, "HTTP/1.1 500 x", "gw.test", 443));
    }
    // Only the bytes received are searched.
    CTLProxyHandle h = Started("p:1:http", "gw.test", 443);
    const char tail[] = "HTTP/1.0 403 Forbidden\r\n\0connection established";
    EXPECT_EQ(TL_PROXY_E_HTTP_REFUSED, h.OnReply(tail, 24, nullptr, 0, "gw.test", 443));

    const std::pair<int, int32_t> socks4[] = {{90, 0},
                                              {92, TL_PROXY_E_UNREACHABLE},
                                              {93, TL_PROXY_E_SOCKS4_93},
                                              {100, TL_PROXY_E_SOCKS4_100},
                                              {101, TL_PROXY_E_SOCKS4_101},
                                              {102, TL_PROXY_E_SOCKS4_102},
                                              {91, TL_PROXY_E_SOCKS4_REFUSED},
                                              {0, TL_PROXY_E_SOCKS4_REFUSED}};
    for (const auto& [status, code] : socks4) {
        h = Started("p:1:socks4", "10.0.0.1", 80);
        EXPECT_EQ(code, Reply(h, Bytes{0, char(status), 0, 80, 10, 0, 0, 1}, "10.0.0.1", 80)) << status;
        EXPECT_EQ(TL_PROXY_PHASE_DONE, h.GetPhase());
    }
    // A block too short to hold the status is a refusal, never a read past it.
    h = Started("p:1:socks4", "10.0.0.1", 80);
    EXPECT_EQ(TL_PROXY_E_SOCKS4_REFUSED, Reply(h, Bytes(1, '\0'), "10.0.0.1", 80));
    // Before a request was sent there is nothing to answer.
    h = Handle("p:1:socks4");
    EXPECT_EQ(0, Reply(h, Bytes("\0\x5a", 2), "10.0.0.1", 80));
    EXPECT_EQ(TL_PROXY_PHASE_IDLE, h.GetPhase());
}

TEST_F(ProxyTest, Socks5Conversations) {
    // No login: method 0 brings the connect request at once.
    CTLProxyHandle h = Started("p:1:socks5", "10.1.2.3", 8080);
    Bytes next;
    EXPECT_EQ(10, Reply(h, Bytes("\x05\x00", 2), "10.1.2.3", 8080, &next));
    EXPECT_EQ(Bytes("\x05\x01\x00\x01\x0a\x01\x02\x03\x1f\x90", 10), next);
    EXPECT_EQ(TL_PROXY_PHASE_CONNECT_SENT, h.GetPhase());
    EXPECT_EQ(0, Reply(h, Bytes("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10), "10.1.2.3", 8080));
    EXPECT_EQ(TL_PROXY_PHASE_DONE, h.GetPhase());

    // With a login, then a host name the proxy resolves.
    h = Started("p:1:socks5:bob:secret", "unknown.test", 443);
    EXPECT_EQ(12, Reply(h, Bytes("\x05\x02", 2), "unknown.test", 443, &next));
    EXPECT_EQ(Bytes("\x01\x03"
                    "bob"
                    "\x06"
                    "secret"),
              next);
    EXPECT_EQ(TL_PROXY_PHASE_ACCEPTED, h.GetPhase());
    EXPECT_EQ(19, Reply(h, Bytes("\x01\x00", 2), "unknown.test", 443, &next));
    EXPECT_EQ(Bytes("\x05\x01\x00\x03\x0c"
                    "unknown.test"
                    "\x01\xbb",
                    19),
              next);
    // A method answer that is neither 0 nor 2 reads as a reply code (refused
    // logins, 0xFF and 2 without a user run against the fake proxies).
    h = Started("p:1:socks5", "gw.test", 1);
    EXPECT_EQ(TL_PROXY_E_SOCKS5_GENERAL, Reply(h, Bytes("\x05\x01", 2), "gw.test", 1));
    EXPECT_EQ(TL_PROXY_PHASE_DONE, h.GetPhase());

    // Every connect reply code.
    const std::pair<int, int32_t> codes[] = {{0, 0},
                                             {1, TL_PROXY_E_SOCKS5_GENERAL},
                                             {2, TL_PROXY_E_SOCKS5_FAILED},
                                             {3, TL_PROXY_E_UNREACHABLE},
                                             {4, TL_PROXY_E_UNREACHABLE},
                                             {5, TL_PROXY_E_UNREACHABLE},
                                             {6, TL_PROXY_E_UNREACHABLE},
                                             {7, TL_PROXY_E_SOCKS5_COMMAND},
                                             {8, TL_PROXY_E_SOCKS5_ADDRESS_TYPE},
                                             {9, TL_PROXY_E_SOCKS5_FAILED},
                                             {0xFF, TL_PROXY_E_SOCKS5_FAILED}};
    for (const auto& [rep, code] : codes) {
        h = Started("p:1:socks5", "gw.test", 1);
        Reply(h, Bytes("\x05\x00", 2), "target.test", 1);
        EXPECT_EQ(code, Reply(h, Bytes{5, char(rep), 0, 1}, "target.test", 1)) << rep;
    }

    // Truncated replies in each phase, a host name no length byte can carry,
    // and a next request that does not fit the caller's buffer.
    for (int phase = 1; phase <= 3; ++phase) {
        h = Started("p:1:socks5:u:p", "gw.test", 1);
        if (phase >= 2) {
            ASSERT_GT(Reply(h, Bytes("\x05\x02", 2), "gw.test", 1), 0);
        }
        if (phase >= 3) {
            ASSERT_GT(Reply(h, Bytes("\x01\x00", 2), "gw.test", 1), 0);
        }
        EXPECT_EQ(TL_PROXY_E_SOCKS5_FAILED, Reply(h, Bytes(1, '\x05'), "gw.test", 1)) << phase;
    }
    const std::string longName(256, 'n');
    h = Started("p:1:socks5", longName.c_str(), 1);
    EXPECT_EQ(TL_PROXY_E_SOCKS5_FAILED, Reply(h, Bytes("\x05\x00", 2), longName.c_str(), 1));
    h = Started("p:1:socks5", "gw.test", 1);
    EXPECT_EQ(TL_NET_E_PROXY_REQUEST, Reply(h, Bytes("\x05\x00", 2), "gw.test", 1, nullptr, 8));
    EXPECT_EQ(TL_PROXY_PHASE_DONE, h.GetPhase());
}

}  // namespace
