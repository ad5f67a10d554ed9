/*
 * Tests the network helpers against the host's real stack and against synthetic inputs. make_addr
 * builds addresses, choosing IPv6 when the text holds a colon, and results are read back through
 * the library's own get_sockaddr_ip and get_sockaddr_port. LocalSocket binds temporary loopback
 * TCP sockets on ports the kernel picks, for the connect tests. TempFile writes resolver or
 * route-table text to a mkstemp file for the parsers to read. Cases that need IPv6 run only when
 * ::1 can be bound. Results that depend on the host's interfaces are checked against getifaddrs
 * rather than fixed values.
 */
#include "base/net_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/sys_os.h"

namespace fs = std::filesystem;

namespace {

// Fills a zeroed storage block for the family chosen by the colon test, with the port in network
// byte order. inet_pton's result is not checked here.
sockaddr_storage make_addr(const char* ip, int port)
{
    sockaddr_storage ss{};
    if (strchr(ip, ':') != nullptr) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, ip, &a6->sin6_addr);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a4->sin_addr);
    }
    return ss;
}

sockaddr* sa(sockaddr_storage& ss) { return reinterpret_cast<sockaddr*>(&ss); }

// Returns whatever get_sockaddr_ip returns. The buffer starts empty, so a family the library does
// not handle yields "".
std::string ip_text(const sockaddr* addr)
{
    char buf[64] = "";
    return get_sockaddr_ip(addr, buf, sizeof(buf));
}

// A TCP socket on a free loopback port; listening or merely bound (then a
// connect to its port is refused). fd is -1 when the family is unavailable.
struct LocalSocket {
    int fd = -1;
    int port = 0;
    sockaddr_storage addr{};

    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back into
    // addr and port. Any failure closes the socket and leaves fd at -1 and port at 0.
    LocalSocket(const char* ip, bool listening, int backlog = 16)
    {
        addr = make_addr(ip, 0);
        fd = socket(addr.ss_family, SOCK_STREAM, 0);
        // The size is that of the family's own struct, and the same variable serves as
        // getsockname's in/out length.
        socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (fd < 0 || bind(fd, sa(addr), len) != 0 || (listening && listen(fd, backlog) != 0)) {
            close_fd();
            return;
        }
        getsockname(fd, sa(addr), &len);
        port = get_sockaddr_port(sa(addr));
    }
    ~LocalSocket() { close_fd(); }
    // Resets fd after closing, so a later call or the destructor does nothing more.
    void close_fd()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

bool ipv6_loopback_usable()
{
    // Binding ::1 is the probe: on a host without IPv6 loopback, socket or bind fails and fd stays
    // -1.
    LocalSocket probe("::1", false);
    return probe.fd >= 0;
}

// Loopback addresses to run a case on; ::1 only where the host has it.
std::vector<const char*> loopbacks()
{
    // IPv4 loopback is always included; the IPv6 case is added only when the probe succeeds.
    std::vector<const char*> out = {"127.0.0.1"};
    if (ipv6_loopback_usable())
        out.push_back("::1");
    return out;
}

struct TempFile {
    fs::path path;
    // Writes the content to a unique file under /tmp. The file is removed on destruction, and
    // write's result is discarded.
    explicit TempFile(const std::string& content)
    {
        char tmpl[] = "/tmp/net_util_test_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            (void)!write(fd, content.data(), content.size());
            close(fd);
        }
    }
    ~TempFile() { fs::remove(path); }
};

// The addresses getifaddrs reports for one family, as text.
std::vector<std::string> interface_addresses(int family)
{
    // Entries without an address are skipped. The rest are turned into text by the library's own
    // formatter, so they compare directly with its results.
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == family)
            out.push_back(ip_text(ifa->ifa_addr));
    freeifaddrs(list);
    return out;
}

}  // namespace

TEST(NetUtil, ResolvesNamesAndLiterals)
{
    struct Case { const char* host; int protocol; int ret; const char* v4; const char* v6; };
    // The expected results per protocol value: 0 yields IPv4 for a v4 literal, 1 yields IPv6 for
    // ::1 and IPv4 for localhost, 2 finds nothing for localhost, and -1 is refused.
    const Case cases[] = {
        {"127.0.0.1", 0, 1, "127.0.0.1", nullptr},
        {"::1",       1, 1, nullptr,     "::1"},
        {"localhost", 1, 1, "127.0.0.1", nullptr},  // ::1 too where the resolver knows it
        {"localhost", 2, 0, nullptr,     nullptr},
        {"127.0.0.1", -1, 0, nullptr,    nullptr},
        {nullptr,     0, 0, nullptr,     nullptr},
    };
    for (const Case& c : cases) {
        DUAL_ADDR addr;
        // The record is filled with 0xAB first, so a failing call that does not clear has_v4 and
        // has_v6 is caught.
        memset(&addr, 0xAB, sizeof(addr));
        std::string label = std::string(c.host ? c.host : "(null)") + " protocol " + std::to_string(c.protocol);
        EXPECT_EQ(c.ret, get_address_by_name(c.host, c.protocol, &addr)) << label;
        if (c.v4) {
            ASSERT_EQ(1, addr.has_v4) << label;
            EXPECT_EQ(c.v4, ip_text(reinterpret_cast<sockaddr*>(&addr.ipv4))) << label;
            // Resolved addresses carry port 0.
            EXPECT_EQ(0, get_sockaddr_port(reinterpret_cast<sockaddr*>(&addr.ipv4))) << label;
        }
        if (c.v6) {
            ASSERT_EQ(1, addr.has_v6) << label;
            EXPECT_EQ(c.v6, ip_text(reinterpret_cast<sockaddr*>(&addr.ipv6))) << label;
        }
        if (c.ret == 0) {
            EXPECT_EQ(0, addr.has_v4) << label << ": record must be zeroed";
            EXPECT_EQ(0, addr.has_v6) << label;
        }
    }
    // A null output record gives 0 even for a name that resolves.
    EXPECT_EQ(0, get_address_by_name("localhost", 0, nullptr));
}

TEST(NetUtil, AddressTextAndPort)
{
    struct Case { const char* ip; int port; const char* text; };
    const Case cases[] = {
        {"192.0.2.7", 8080, "192.0.2.7"},
        {"::1", 65535, "::1"},
        {"2001:db8::10", 1, "2001:db8::10"},
    };
    for (const Case& c : cases) {
        sockaddr_storage ss = make_addr(c.ip, c.port);
        EXPECT_EQ(c.port, get_sockaddr_port(sa(ss))) << c.ip;
        EXPECT_EQ(c.text, ip_text(sa(ss))) << c.ip;
    }
    // For an AF_UNIX address the port is 0, and the caller's buffer comes back untouched with its
    // pointer returned.
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    char buf[16] = "unchanged";
    EXPECT_EQ(0, get_sockaddr_port(sa(unix_addr)));
    EXPECT_STREQ("unchanged", get_sockaddr_ip(sa(unix_addr), buf, sizeof(buf)));

    sockaddr_storage v6 = make_addr("2001:db8:1:2:3:4:5:6", 0);
    char small[8];
    // Text longer than the buffer is cut to size minus one characters plus the terminator, so 8
    // bytes hold "2001:db".
    EXPECT_STREQ("2001:db", get_sockaddr_ip(sa(v6), small, sizeof(small))) << "cut to the buffer";
}

TEST(NetUtil, LiteralClassification)
{
    struct Case { const char* text; int v4, v6; };
    // Only a full dotted quad with octets up to 255 counts as IPv4. An IPv4-mapped form is IPv6
    // only, a second "::" is invalid, and a host name, empty text or null is neither.
    const Case cases[] = {
        {"10.0.0.1", 1, 0},
        {"255.255.255.255", 1, 0},
        {"256.1.1.1", 0, 0},
        {"10.0.0", 0, 0},
        {"::1", 0, 1},
        {"fe80::1", 0, 1},
        {"::ffff:10.0.0.1", 0, 1},
        {"2001:db8::1::2", 0, 0},
        {"example.com", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        const char* label = c.text ? c.text : "(null)";
        EXPECT_EQ(c.v4, is_ipv4_addr(c.text)) << label;
        EXPECT_EQ(c.v6, is_ipv6_addr(c.text)) << label;
        // is_ip_addr must equal the OR of the two family checks.
        EXPECT_EQ(c.v4 | c.v6, is_ip_addr(c.text)) << label;
    }
}

TEST(NetUtil, LocalOnlyAddresses)
{
    struct Case { const char* ip; int local; };
    // All of 127/8 and 169.254/16 count as local-only, but 169.253 does not. For IPv6 only ::1
    // does, not ::2 or fe80::1.
    const Case cases[] = {
        {"127.0.0.1", 1}, {"127.255.0.9", 1}, {"169.254.3.4", 1}, {"169.253.3.4", 0},
        {"10.0.0.1", 0},  {"::1", 1},         {"::2", 0},          {"fe80::1", 0},
    };
    for (const Case& c : cases) {
        sockaddr_storage ss = make_addr(c.ip, 0);
        EXPECT_EQ(c.local, is_local_only_addr(sa(ss))) << c.ip;
    }
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_EQ(0, is_local_only_addr(sa(unix_addr)));
    // AF_UNIX and null both give 0.
    EXPECT_EQ(0, is_local_only_addr(nullptr));
}

TEST(NetUtil, PrefixMatching)
{
    struct Case { const char* a; const char* b; int prefix; int match; };
    // Worked bits: the last byte of .10 is 00001010 and of .130 is 10000010, so they differ in the
    // top bit and fail at /25, while .120 (01111000) matches. 10 and 11 differ only in bit 8, so
    // they match at /7 but not /8. fe80 and febf share their first ten bits; fec0 differs in bit
    // 10. Prefix 0 matches anything.
    const Case cases[] = {
        {"192.168.1.10", "192.168.1.200", 24, 1},
        {"192.168.1.10", "192.168.2.10", 24, 0},
        {"192.168.1.10", "192.168.1.130", 25, 0},
        {"192.168.1.10", "192.168.1.120", 25, 1},
        {"10.0.0.1", "11.0.0.1", 7, 1},
        {"10.0.0.1", "11.0.0.1", 8, 0},
        {"1.2.3.4", "9.9.9.9", 0, 1},
        {"1.2.3.4", "1.2.3.5", 32, 0},
        {"1.2.3.4", "1.2.3.4", 40, 1},  // longer than the address: all of it
        {"2001:db8::1", "2001:db8::ffff", 64, 1},
        {"2001:db8::1", "2001:db9::1", 32, 0},
        {"2001:db8::1", "2001:db8::1", 128, 1},
        {"fe80::1", "febf::1", 10, 1},
        {"fe80::1", "fec0::1", 10, 0},
    };
    for (const Case& c : cases) {
        uint8_t a[16], b[16];
        // The arrays receive raw network-order bytes from inet_pton: 4 bytes for IPv4, 16 for
        // IPv6.
        bool v6 = strchr(c.a, ':') != nullptr;
        ASSERT_EQ(1, inet_pton(v6 ? AF_INET6 : AF_INET, c.a, a));
        ASSERT_EQ(1, inet_pton(v6 ? AF_INET6 : AF_INET, c.b, b));
        int got = v6 ? ipv6_prefix_match(a, b, c.prefix) : ipv4_prefix_match(a, b, c.prefix);
        EXPECT_EQ(c.match, got) << c.a << " vs " << c.b << "/" << c.prefix;
    }
}

TEST(NetUtil, NetmaskPrefixLengths)
{
    struct Case { const char* mask; int prefix; };
    const Case cases[] = {
        {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"255.255.128.0", 17}, {"0.0.0.0", 0},
        {"ffff:ffff:ffff:ffff::", 64}, {"ffff:fe00::", 23}, {"::", 0},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
    };
    // Each mask is checked three ways: from text, from a sockaddr, and rebuilt from its prefix
    // length. The rebuilt text must match exactly, including the compressed IPv6 forms.
    for (const Case& c : cases) {
        EXPECT_EQ(c.prefix, netmask_str_prefix_len(c.mask)) << c.mask;
        sockaddr_storage ss = make_addr(c.mask, 0);
        EXPECT_EQ(c.prefix, netmask_prefix_len(sa(ss))) << c.mask;
        char text[64] = "";
        EXPECT_STREQ(c.mask, prefix_len_netmask_str(ss.ss_family, c.prefix, text, sizeof(text))) << c.mask;
    }
    // Only the leading run of ones counts.
    EXPECT_EQ(0, netmask_str_prefix_len("0.255.255.0"));
    // Counting stops at the first zero bit, so the later 255 adds nothing and the result is 8.
    EXPECT_EQ(8, netmask_str_prefix_len("255.0.255.0"));
    // Text that is not an address gives -1.
    EXPECT_EQ(-1, netmask_str_prefix_len("not a mask"));
    char text[64] = "";
    // Out-of-range prefix lengths are clamped: 99 gives all ones and -3 gives all zeros.
    EXPECT_STREQ("255.255.255.255", prefix_len_netmask_str(AF_INET, 99, text, sizeof(text)));
    EXPECT_STREQ("0.0.0.0", prefix_len_netmask_str(AF_INET, -3, text, sizeof(text)));
}

TEST(NetUtil, InterfaceTableGrowsToTheReportedSize)
{
    // A two-call protocol. A 10-byte buffer is too small for any entry, so the call returns 0 and
    // writes the size it needs into capacity. A buffer of that size returns 1. The table is read
    // as a 4-byte entry count followed by 70-byte entries.
    int capacity = 10;
    uint8_t tiny[10] = {};
    ASSERT_EQ(0, get_ifinfo_table(tiny, &capacity));
    const int needed = capacity;
    ASSERT_GE(needed, 4 + 70) << "the loopback interface is up";
    EXPECT_EQ(0, (needed - 4) % 70);
    uint32_t count = 99;
    // memcpy avoids an unaligned uint32_t read from the byte buffer. Zero means no entry was
    // written.
    memcpy(&count, tiny, 4);
    EXPECT_EQ(0u, count) << "nothing fitted";

    std::vector<uint8_t> table(needed);
    capacity = needed;
    ASSERT_EQ(1, get_ifinfo_table(table.data(), &capacity));
    EXPECT_EQ(needed, capacity);
    memcpy(&count, table.data(), 4);
    ASSERT_EQ(static_cast<uint32_t>((needed - 4) / 70), count);

    bool saw_loopback = false;
    for (uint32_t i = 0; i < count; i++) {
        IF_INFO e;
        memcpy(&e, table.data() + 4 + i * 70, sizeof(e));
        ASSERT_TRUE(e.family == AF_INET || e.family == AF_INET6) << "entry " << i;
        ASSERT_NE(nullptr, memchr(e.addr, 0, sizeof(e.addr))) << "entry " << i;
        EXPECT_EQ(e.family == AF_INET ? 1 : 0, is_ipv4_addr(e.addr)) << e.addr;
        if (std::string(e.addr) == "127.0.0.1") {
            saw_loopback = true;
            EXPECT_EQ(8, e.prefix_len);
        }
    }
    EXPECT_TRUE(saw_loopback);
    // A null capacity pointer gives -1.
    EXPECT_EQ(-1, get_ifinfo_table(table.data(), nullptr));
}

TEST(NetUtil, DefaultInterfaceAddress)
{
    // These calls depend on the host's routes, so only consistency is asserted. Any address found
    // must not be local-only, must not start with fe80:, and must be one of the host's own
    // interface addresses.
    for (int family : {AF_INET, AF_INET6}) {
        sockaddr_storage selector{};
        selector.ss_family = static_cast<sa_family_t>(family);
        sockaddr_storage routed{};
        std::vector<std::string> local = interface_addresses(family);
        // The selector carries only a family. A return of 1 means routed was filled with an
        // address of that family.
        if (get_route_if_ip(sa(selector), sa(routed)) == 1) {
            EXPECT_EQ(family, routed.ss_family);
            EXPECT_EQ(0, is_local_only_addr(sa(routed))) << ip_text(sa(routed));
            EXPECT_NE(0, strncmp(ip_text(sa(routed)).c_str(), "fe80:", 5)) << "link-local skipped";
            EXPECT_NE(local.end(), std::find(local.begin(), local.end(), ip_text(sa(routed))));
        }

        // The default search keeps the port and agrees with the text form.
        sockaddr_storage addr{};
        addr.ss_family = static_cast<sa_family_t>(family);
        // sin_port and sin6_port share an offset, so this sets the port for either family. The
        // default lookup must keep it.
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(4242);
        char text[64] = "";
        get_default_if_ip(family, text, sizeof(text));
        if (get_default_if_addr(sa(addr)) == 1) {
            EXPECT_EQ(4242, get_sockaddr_port(sa(addr)));
            EXPECT_EQ(ip_text(sa(addr)), text);
            EXPECT_NE(local.end(), std::find(local.begin(), local.end(), std::string(text)));
        } else {
            // With no default address, the text form falls back to the family's loopback.
            EXPECT_STREQ(family == AF_INET ? "127.0.0.1" : "::1", text);
        }
    }
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_EQ(0, get_default_if_addr(sa(unix_addr)));
    EXPECT_EQ(0, get_route_if_ip(sa(unix_addr), sa(unix_addr)));
    char text[16] = "unchanged";
    // An unsupported family leaves the text buffer as it was and returns it.
    EXPECT_STREQ("unchanged", get_default_if_ip(AF_UNIX, text, sizeof(text)));
}

TEST(NetUtil, LocalSubnet)
{
    struct Case { const char* text; int local; };
    const Case cases[] = {
        {"127.0.0.1", 1}, {"::1", 1}, {"127.3.4.5", 1}, {"localhost", 0}, {"", 0}, {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.local, is_local_subnet_addr(c.text)) << (c.text ? c.text : "(null)");
    // Every address assigned to an interface must be on a local subnet, whatever the host's setup.
    for (int family : {AF_INET, AF_INET6})
        for (const std::string& ip : interface_addresses(family))
            EXPECT_EQ(1, is_local_subnet_addr(ip.c_str())) << ip;
}

TEST(NetUtil, DnsServerFromResolvConf)
{
    struct Case { const char* content; const char* server; };
    // The first nameserver line whose value is an IP literal wins, and host-name values are
    // skipped. The keyword matches regardless of case and surrounding blanks or tabs, but needs
    // whitespace after it. A last line with no newline still counts, and no match gives "".
    const Case cases[] = {
        {"nameserver ns.example.com\nnameserver 10.0.0.1\n", "10.0.0.1"},
        {"# comment\n  NameServer\t2001:db8::53  \nnameserver 10.0.0.2\n", "2001:db8::53"},
        {"search example.com\noptions ndots:2\n", ""},
        {"nameservers 10.0.0.3\nnameserver10.0.0.4\n", ""},
        {"nameserver 10.0.0.5", "10.0.0.5"},
        {"", ""},
    };
    for (const Case& c : cases) {
        TempFile file(c.content);
        EXPECT_STREQ(c.server, get_dns_server_file(file.path.c_str())) << c.content;
    }

    char tmpl[] = "/tmp/net_util_log_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    fs::path log_path = fs::path(tmpl) / "test.log";
    // With numbered mode off, log_open writes to test.log as given, so the file can be read back
    // under that name.
    log_set_numbered(false);
    ASSERT_EQ(0, log_open(log_path.c_str()));
    std::string missing = std::string(tmpl) + "/no-resolv.conf";
    // A missing file also yields "", and must leave an "open file ... failed" line in the log,
    // which is read back after close.
    EXPECT_STREQ("", get_dns_server_file(missing.c_str()));
    log_close();
    std::ifstream in(log_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("open file " + missing + " failed\r\n")) << text;
    fs::remove_all(tmpl);
}

TEST(NetUtil, DefaultGatewayFromRouteTable)
{
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
    struct Case { std::string content; const char* gateway; };
    // Only a row whose Destination is 00000000 yields a gateway, which is its hex Gateway column
    // converted to dotted text. No such row, a non-hex gateway, a header alone or a missing file
    // each give null.
    const Case cases[] = {
        {header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
                  "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n", "192.0.2.1"},
        {header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", nullptr},
        {header + "eth0\t00000000\tnothex\t0003\n", nullptr},
        {header, nullptr},
    };
    for (const Case& c : cases) {
        TempFile file(c.content);
        const char* got = get_default_gateway_file(file.path.c_str());
        if (c.gateway == nullptr)
            EXPECT_EQ(nullptr, got) << c.content;
        else
            EXPECT_STREQ(c.gateway, got) << c.content;
    }
    EXPECT_EQ(nullptr, get_default_gateway_file("/nonexistent/route"));
}

TEST(NetUtil, ConnectsOnLoopback)
{
    for (const char* ip : loopbacks()) {
        LocalSocket server(ip, true);
        ASSERT_GE(server.fd, 0) << "cannot listen on " << ip;
        sockaddr_storage target = make_addr(ip, server.port);
        // The returned descriptor must be connected. Three bytes sent on it must arrive at the
        // peer that accept returned.
        int fd = tcp_connect_timeout(sa(target), 2000);
        ASSERT_GT(fd, 0) << ip;
        int peer = accept(server.fd, nullptr, nullptr);
        EXPECT_GE(peer, 0) << ip;
        EXPECT_EQ(3, write(fd, "abc", 3));
        char buf[4] = {};
        EXPECT_EQ(3, read(peer, buf, 3));
        EXPECT_STREQ("abc", buf);
        close(peer);
        close(fd);

        // The same listener is reached by host text and port. Its backlog of 16 holds this second
        // connection without an accept.
        fd = tcp_connect_host(ip, server.port, 2000);
        EXPECT_GT(fd, 0) << ip;
        if (fd > 0)
            close(fd);
    }
}

TEST(NetUtil, ConnectToClosedPortFailsAtOnce)
{
    for (const char* ip : loopbacks()) {
        // Bound but not listening: the port stays ours and every SYN is refused.
        LocalSocket closed(ip, false);
        ASSERT_GE(closed.fd, 0) << ip;
        sockaddr_storage target = make_addr(ip, closed.port);
        // A long limit: a refused connect must not wait for it.
        EXPECT_EQ(-1, tcp_connect_timeout(sa(target), 60000)) << ip;
        EXPECT_EQ(-1, tcp_connect_host(ip, closed.port, 60000)) << ip;
    }
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    // An AF_UNIX address, a null address and a null host are each refused with -1.
    EXPECT_EQ(-1, tcp_connect_timeout(sa(unix_addr), 100));
    EXPECT_EQ(-1, tcp_connect_timeout(nullptr, 100));
    EXPECT_EQ(-1, tcp_connect_host(nullptr, 80, 100));
}

// A listener whose accept queue is full drops further SYNs, so a blocking
// connect can only end by the time limit.
TEST(NetUtil, ConnectTimesOutOnFullBacklog)
{
    // When tcp_abort_on_overflow is set, the kernel resets connects that overflow the queue, so
    // the call would fail fast and the timing check could not hold.
    std::ifstream abort_flag("/proc/sys/net/ipv4/tcp_abort_on_overflow");
    int abort_on_overflow = 0;
    abort_flag >> abort_on_overflow;
    if (abort_on_overflow != 0)
        GTEST_SKIP() << "the kernel resets overflowing connects";

    // A listener with backlog 0 that never accepts, and four nonblocking connects that fill its
    // queue before the measured call.
    LocalSocket server("127.0.0.1", true, 0);
    ASSERT_GE(server.fd, 0);
    sockaddr_storage target = make_addr("127.0.0.1", server.port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, sa(target), sizeof(sockaddr_in));
        fillers.push_back(fd);
    }
    constexpr int kLimit = 400;
    // The millisecond counter is unsigned, so the subtraction gives the right elapsed time even if
    // the counter wraps between reads.
    uint32_t start = sys_os_get_ms();
    int fd = tcp_connect_timeout(sa(target), kLimit);
    uint32_t elapsed = sys_os_get_ms() - start;
    for (int f : fillers)
        close(f);
    // A successful connect means the queue never filled on this kernel, so the timing check is
    // skipped.
    if (fd > 0) {
        close(fd);
        GTEST_SKIP() << "the backlog could not be filled on this kernel";
    }
    EXPECT_EQ(-1, fd);
    // Only a lower bound: the call waited for its limit instead of failing.
    EXPECT_GE(elapsed, static_cast<uint32_t>(kLimit / 2));
}
