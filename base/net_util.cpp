/*
 * Implements the address helpers of net_util.h on top of getifaddrs, getaddrinfo and
 * inet_pton/inet_ntop. The machine's own address comes from the first interface that is up, not
 * loopback and routable, with a fallback to the first entry of the table built by
 * get_ifinfo_table. That table uses a size-query protocol so a caller can allocate once and retry.
 * Netmasks become prefix lengths by counting leading one bits, and prefix_match compares two
 * addresses over such a length. The gateway and DNS lookups read /proc/net/route and
 * /etc/resolv.conf line by line into static buffers.
 */
#include "base/net_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"

namespace {

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// First guess for the interface table; it grows once if the machine has more.
constexpr int kIfTableStart = 15000;
// Longest line the two configuration readers look at.
constexpr int kLineMax = 100;
constexpr int kStaticTextSize = 64;

// Returns 0 for any family other than IPv4 and IPv6; callers use that 0 as the test for an
// unsupported family.
socklen_t sockaddr_len(int family)
{
    if (family == AF_INET)
        return sizeof(sockaddr_in);
    if (family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

// Address bytes of an IPv4 or IPv6 socket address, else null.
const uint8_t* sockaddr_bytes(const sockaddr* addr, int* count)
{
    if (addr->sa_family == AF_INET) {
        *count = 4;
        return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    }
    if (addr->sa_family == AF_INET6) {
        *count = 16;
        return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    }
    // count is left untouched here, so callers must check the returned pointer before using count.
    return nullptr;
}

int leading_ones(const uint8_t* bytes, int count)
{
    int ones = 0;
    for (int i = 0; i < count; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            if (!(bytes[i] >> bit & 1))
                return ones;
            ones++;
        }
    }
    return ones;
}

int prefix_match(const uint8_t* a, const uint8_t* b, int bytes, int prefix_len)
{
    if (a == nullptr || b == nullptr)
        return 0;
    // prefix_len is clamped to 0..bytes*8, so 0 matches any two addresses and any larger value
    // compares the whole address.
    int bits = prefix_len < 0 ? 0 : prefix_len > bytes * 8 ? bytes * 8 : prefix_len;
    if (memcmp(a, b, bits / 8) != 0)
        return 0;
    if (bits % 8 == 0)
        return 1;
    // Example with prefix 20 on IPv4: bytes 0 and 1 are compared whole, then byte 2 under mask
    // 0xF0, which keeps its top 4 bits.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    return (a[bits / 8] & mask) == (b[bits / 8] & mask) ? 1 : 0;
}

// Parses an IPv4 or IPv6 literal into bytes; its family, or 0.
int parse_literal(const char* text, uint8_t bytes[16])
{
    if (text == nullptr)
        return 0;
    // bytes must hold 16 bytes because the IPv6 attempt can fill all of them; an IPv4 literal
    // fills only the first 4.
    if (inet_pton(AF_INET, text, bytes) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, text, bytes) == 1)
        return AF_INET6;
    return 0;
}

bool is_routable_if_addr(const sockaddr* addr)
{
    // IPv6 link-local (fe80::/10) is rejected here, and IPv4 169.254/16 is rejected by
    // is_local_only_addr.
    if (addr->sa_family == AF_INET6 &&
        IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr))
        return false;
    return !is_local_only_addr(addr);
}

void set_send_timeout(int fd, int ms)
{
    timeval tv;
    // Example: 1500 ms becomes 1 second and 500000 microseconds. The setsockopt result is ignored.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Text of the first interface-table entry of a family.
bool first_table_addr(int family, char* text, int size)
{
    // Works in two passes. When the start size is too small, the first call returns 0 and puts the
    // needed size in capacity; the table is then reallocated to exactly that size and filled
    // again. If the interface list grows between the two calls, the second call also returns 0 and
    // the function gives up.
    int capacity = kIfTableStart;
    std::unique_ptr<uint8_t, FreeDeleter> table(static_cast<uint8_t*>(malloc(capacity)));
    if (table == nullptr)
        return false;
    int ret = get_ifinfo_table(table.get(), &capacity);
    if (ret == 0) {
        table.reset(static_cast<uint8_t*>(malloc(capacity)));
        if (table == nullptr)
            return false;
        ret = get_ifinfo_table(table.get(), &capacity);
    }
    if (ret != 1)
        return false;
    uint32_t count = 0;
    // The count and the entries are copied out with memcpy because entry i starts at byte 4 + i *
    // 70, which need not be aligned for IF_INFO.
    memcpy(&count, table.get(), sizeof(count));
    for (uint32_t i = 0; i < count; i++) {
        IF_INFO entry;
        memcpy(&entry, table.get() + IF_INFO_HEADER_SIZE + i * sizeof(IF_INFO), sizeof(entry));
        if (entry.family == family) {
            snprintf(text, size, "%s", entry.addr);
            return true;
        }
    }
    return false;
}

const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

}  // namespace

int get_address_by_name(const char* host, int protocol, DUAL_ADDR* addr)
{
    if (addr == nullptr)
        return 0;
    // The result is zeroed first, so both has_ flags read 0 on every failure after the null check.
    memset(addr, 0, sizeof(*addr));
    if (host == nullptr || (protocol != 0 && protocol != 1))
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == 0 ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = protocol == 0 ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return 0;
    AddrInfoPtr holder(res);
    // A later answer of the same family overwrites an earlier one, so the last address of each
    // family is kept.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            addr->has_v4 = 1;
            memcpy(&addr->ipv4, ai->ai_addr, sizeof(sockaddr_in));
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            addr->has_v6 = 1;
            memcpy(&addr->ipv6, ai->ai_addr, sizeof(sockaddr_in6));
        }
    }
    return addr->has_v4 || addr->has_v6 ? 1 : 0;
}

int get_route_if_ip(const sockaddr* selector, sockaddr* result)
{
    if (selector == nullptr || result == nullptr)
        return 0;
    const int family = selector->sa_family;
    if (sockaddr_len(family) == 0)
        return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_printf(LVL_ERROR, "%s, getifaddrs failed\r\n", "get_route_if_ip");
        return 0;
    }
    IfAddrsPtr holder(list);
    // Returns the first qualifying interface in getifaddrs order and copies only the address, at
    // the length of the selector's family.
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family)
            continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        if (!is_routable_if_addr(ifa->ifa_addr))
            continue;
        memcpy(result, ifa->ifa_addr, sockaddr_len(family));
        return 1;
    }
    return 0;
}

int get_ifinfo_table(uint8_t* table, int* capacity)
{
    if (capacity == nullptr)
        return -1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_printf(LVL_ERROR, "%s, getifaddrs failed\r\n", "get_ifinfo_table");
        return -1;
    }
    IfAddrsPtr holder(list);
    // A null table is a pure size query: room is 0, so no entry is written and only *capacity is
    // set.
    const int room = table != nullptr ? *capacity : 0;
    int needed = IF_INFO_HEADER_SIZE;
    uint32_t written = 0;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || sockaddr_len(ifa->ifa_addr->sa_family) == 0 ||
            !(ifa->ifa_flags & IFF_UP))
            continue;
        // needed grows for every eligible interface whether or not its entry fits, so on return
        // *capacity holds the full size. Example: three up interfaces with addresses need 4 + 3 *
        // 70 = 214 bytes; with room 144 only the first two entries are written and the result is
        // 0.
        if (needed + static_cast<int>(sizeof(IF_INFO)) <= room) {
            IF_INFO entry{};
            entry.family = ifa->ifa_addr->sa_family;
            entry.prefix_len = static_cast<uint16_t>(netmask_prefix_len(ifa->ifa_netmask));
            get_sockaddr_ip(ifa->ifa_addr, entry.addr, sizeof(entry.addr));
            memcpy(table + needed, &entry, sizeof(entry));
            written++;
        }
        needed += sizeof(IF_INFO);
    }
    // The count header is written only when its 4 bytes fit, and it counts the entries written,
    // not all eligible ones.
    if (room > 3)
        memcpy(table, &written, sizeof(written));
    const int fitted = needed <= room ? 1 : 0;
    *capacity = needed;
    return fitted;
}

int get_default_if_addr(sockaddr* addr)
{
    if (addr == nullptr)
        return 0;
    const int family = addr->sa_family;
    if (sockaddr_len(family) == 0)
        return 0;
    int count = 0;
    // dst points into the caller's addr, so both branches overwrite only the address bytes and
    // leave the port as it was.
    uint8_t* dst = const_cast<uint8_t*>(sockaddr_bytes(addr, &count));
    sockaddr_storage found{};
    found.ss_family = static_cast<sa_family_t>(family);
    if (get_route_if_ip(addr, reinterpret_cast<sockaddr*>(&found))) {
        memcpy(dst, sockaddr_bytes(reinterpret_cast<sockaddr*>(&found), &count), count);
        return 1;
    }
    char text[IF_INFO_ADDR_SIZE];
    // The fallback is the first table entry of the family, which can be loopback or link-local,
    // because the table only requires an interface that is up.
    if (first_table_addr(family, text, sizeof(text)) && inet_pton(family, text, dst) == 1)
        return 1;
    return 0;
}

char* get_default_if_ip(int family, char* buf, int size)
{
    if (buf == nullptr || size <= 0 || sockaddr_len(family) == 0)
        return buf;
    sockaddr_storage addr{};
    addr.ss_family = static_cast<sa_family_t>(family);
    if (get_default_if_addr(reinterpret_cast<sockaddr*>(&addr)))
        return get_sockaddr_ip(reinterpret_cast<sockaddr*>(&addr), buf, size);
    // When no address is found, buf receives the loopback text of the family instead of staying
    // unchanged.
    snprintf(buf, size, "%s", family == AF_INET ? "127.0.0.1" : "::1");
    return buf;
}

int get_sockaddr_port(const sockaddr* addr)
{
    if (addr == nullptr)
        return 0;
    if (addr->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (addr->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    return 0;
}

char* get_sockaddr_ip(const sockaddr* addr, char* buf, int size)
{
    if (addr == nullptr || buf == nullptr || size <= 0)
        return buf;
    int count = 0;
    const uint8_t* bytes = sockaddr_bytes(addr, &count);
    char text[INET6_ADDRSTRLEN];
    // For an unknown family or a failed conversion, buf keeps whatever it held before the call.
    if (bytes != nullptr && inet_ntop(addr->sa_family, bytes, text, sizeof(text)) != nullptr)
        snprintf(buf, size, "%s", text);
    return buf;
}

int is_ipv4_addr(const char* text)
{
    in_addr a;
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

int is_ipv6_addr(const char* text)
{
    in6_addr a;
    return text != nullptr && inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

int is_ip_addr(const char* text) { return is_ipv4_addr(text) || is_ipv6_addr(text) ? 1 : 0; }

int is_local_only_ipv4(const uint8_t* addr)
{
    if (addr == nullptr)
        return 0;
    return addr[0] == 127 || (addr[0] == 169 && addr[1] == 254) ? 1 : 0;
}

int is_loopback_ipv6(const uint8_t* addr)
{
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Only the exact address ::1 counts; every other IPv6 address gives 0.
    return addr != nullptr && memcmp(addr, kLoopback, sizeof(kLoopback)) == 0 ? 1 : 0;
}

int is_local_only_addr(const sockaddr* addr)
{
    if (addr == nullptr)
        return 0;
    int count = 0;
    const uint8_t* bytes = sockaddr_bytes(addr, &count);
    if (addr->sa_family == AF_INET)
        return is_local_only_ipv4(bytes);
    if (addr->sa_family == AF_INET6)
        return is_loopback_ipv6(bytes);
    return 0;
}

int ipv4_prefix_match(const uint8_t* a, const uint8_t* b, int prefix_len) { return prefix_match(a, b, 4, prefix_len); }

int ipv6_prefix_match(const uint8_t* a, const uint8_t* b, int prefix_len) { return prefix_match(a, b, 16, prefix_len); }

int is_local_subnet_addr(const char* text)
{
    uint8_t bytes[16];
    const int family = parse_literal(text, bytes);
    if (family == 0)
        return 0;
    if (strcmp(text, "127.0.0.1") == 0 || strcmp(text, "::1") == 0)
        return 1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    IfAddrsPtr holder(list);
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr || ifa->ifa_addr->sa_family != family)
            continue;
        int count = 0;
        const uint8_t* local = sockaddr_bytes(ifa->ifa_addr, &count);
        // Each interface's own netmask sets the prefix length, and the address matches when it
        // shares that many leading bits with the interface's address.
        if (prefix_match(bytes, local, count, netmask_prefix_len(ifa->ifa_netmask)))
            return 1;
    }
    return 0;
}

int netmask_prefix_len(const sockaddr* mask)
{
    if (mask == nullptr)
        return 0;
    int count = 0;
    const uint8_t* bytes = sockaddr_bytes(mask, &count);
    return bytes != nullptr ? leading_ones(bytes, count) : 0;
}

int netmask_str_prefix_len(const char* mask)
{
    uint8_t bytes[16];
    const int family = parse_literal(mask, bytes);
    if (family == 0)
        return -1;
    return leading_ones(bytes, family == AF_INET ? 4 : 16);
}

char* prefix_len_netmask_str(int family, int prefix_len, char* buf, int size)
{
    const int count = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (buf == nullptr || size <= 0 || count == 0)
        return buf;
    uint8_t bytes[16] = {};
    int bits = prefix_len < 0 ? 0 : prefix_len > count * 8 ? count * 8 : prefix_len;
    for (int i = 0; i < bits; i++)
        bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, bytes, text, sizeof(text)) != nullptr)
        snprintf(buf, size, "%s", text);
    return buf;
}

const char* get_default_gateway() { return get_default_gateway_file("/proc/net/route"); }

const char* get_default_gateway_file(const char* route_path)
{
    static char gateway[kStaticTextSize];
    FilePtr file(route_path != nullptr ? fopen(route_path, "r") : nullptr);
    if (file == nullptr)
        return nullptr;
    char line[kLineMax + 1];
    while (fgets(line, sizeof(line), file.get()) != nullptr) {
        char* save = nullptr;
        // Each route line starts with the interface name, then the destination and gateway in
        // hexadecimal. The name is skipped, and the header line fails the destination test.
        strtok_r(line, " \t\r\n", &save);
        const char* dest = strtok_r(nullptr, " \t\r\n", &save);
        const char* gw = strtok_r(nullptr, " \t\r\n", &save);
        // Destination 00000000 marks the default route, and the first such line wins.
        if (dest == nullptr || gw == nullptr || strcmp(dest, "00000000") != 0)
            continue;
        char* end = nullptr;
        errno = 0;
        unsigned long value = strtoul(gw, &end, 16);
        if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFul)
            continue;
        // The kernel prints the address as the number it stores in network order.
        in_addr addr;
        addr.s_addr = static_cast<uint32_t>(value);
        if (inet_ntop(AF_INET, &addr, gateway, sizeof(gateway)) != nullptr)
            return gateway;
    }
    return nullptr;
}

const char* get_dns_server() { return get_dns_server_file("/etc/resolv.conf"); }

const char* get_dns_server_file(const char* resolv_path)
{
    static char server[kStaticTextSize];
    // Cleared on every call, so a failed or fruitless read returns "" rather than an earlier
    // result.
    server[0] = '\0';
    FilePtr file(resolv_path != nullptr ? fopen(resolv_path, "r") : nullptr);
    if (file == nullptr) {
        log_printf(LVL_ERROR, "open file %s failed\r\n", resolv_path != nullptr ? resolv_path : "");
        return server;
    }
    constexpr char kKeyword[] = "nameserver";
    char line[kLineMax + 1];
    while (fgets(line, sizeof(line), file.get()) != nullptr) {
        const char* p = skip_blanks(line);
        if (strncasecmp(p, kKeyword, sizeof(kKeyword) - 1) != 0)
            continue;
        p += sizeof(kKeyword) - 1;
        // Requiring a blank after the keyword rejects words that only begin with "nameserver".
        if (*p != ' ' && *p != '\t')
            continue;
        p = skip_blanks(p);
        const size_t word_len = strcspn(p, " \t\r\n");
        char word[kStaticTextSize];
        // The word is cut to 63 characters; a longer token is no valid address and fails
        // is_ip_addr.
        snprintf(word, sizeof(word), "%.*s", static_cast<int>(word_len), p);
        // The first nameserver line whose value is a valid IPv4 or IPv6 literal wins; other values
        // are skipped.
        if (is_ip_addr(word)) {
            memcpy(server, word, sizeof(server));
            break;
        }
    }
    return server;
}

int tcp_connect_timeout(const sockaddr* addr, int ms)
{
    const uint32_t start = sys_os_get_ms();
    if (addr == nullptr)
        return -1;
    const socklen_t len = sockaddr_len(addr->sa_family);
    if (len == 0)
        return -1;
    const int fd = socket(addr->sa_family, SOCK_STREAM, 0);
    if (fd < 0) {
        log_printf(LVL_ERROR, "%s, socket failed\n", "tcp_connect_timeout");
        return 0;
    }
    // On Linux the send timeout also bounds a blocking connect.
    set_send_timeout(fd, ms);
    for (;;) {
        // EISCONN means a connect that was interrupted earlier has since completed, so the socket
        // is returned as connected.
        if (connect(fd, addr, len) == 0 || errno == EISCONN)
            return fd;
        // Only EINTR is retried. The elapsed time is a signed difference of 32-bit millisecond
        // counts, so a wrap of the counter still yields a small positive value.
        if (errno != EINTR || static_cast<int32_t>(sys_os_get_ms() - start) > ms)
            break;
    }
    close(fd);
    return -1;
}

int tcp_connect_host(const char* host, int port, int ms)
{
    if (host == nullptr)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo* res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0) {
        log_printf(LVL_ERROR, "Failed to resolve hostname %s\r\n", host);
        return -1;
    }
    AddrInfoPtr holder(res);
    // Addresses are tried in resolver order; each failure is logged and its socket closed, and the
    // first success returns its socket.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0)
            continue;
        set_send_timeout(fd, ms);
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            return fd;
        log_printf(LVL_ERROR, "Connect hostname %s failed\r\n", host);
        close(fd);
    }
    return -1;
}
