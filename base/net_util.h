// Address helpers shared by the SRT listener and the pull clients: name
// resolution, the machine's own usable address, address text and ports,
// literal checks, and TCP connects with a time limit.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// Result of get_address_by_name; ports are left as the resolver gave them.
struct DUAL_ADDR {
    uint8_t has_v4;
    uint8_t has_v6;
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
};

// One interface address in the table of get_ifinfo_table, which begins with
// a 32-bit entry count.
enum { IF_INFO_ADDR_SIZE = 66, IF_INFO_HEADER_SIZE = 4 };
struct IF_INFO {
    uint16_t family;
    uint16_t prefix_len;
    char addr[IF_INFO_ADDR_SIZE];
};
static_assert(sizeof(IF_INFO) == 70, "interface table entries are 70 bytes");

// protocol: 0 TCP, 1 UDP. Keeps the last answer of each family.
int get_address_by_name(const char* host, int protocol, DUAL_ADDR* addr);

// The first address of the selector's family on an interface that is up and
// not loopback, skipping loopback and link-local ranges. result must hold an
// address of that family.
int get_route_if_ip(const struct sockaddr* selector, struct sockaddr* result);
// 1 if everything fitted, 0 if *capacity was too small (it then holds the
// size needed), -1 if the interfaces cannot be listed.
int get_ifinfo_table(uint8_t* table, int* capacity);
// Fills the address part of addr for its family; the port is kept.
int get_default_if_addr(struct sockaddr* addr);
// Text of the default address; "127.0.0.1" or "::1" when none is found.
char* get_default_if_ip(int family, char* buf, int size);

int get_sockaddr_port(const struct sockaddr* addr);
char* get_sockaddr_ip(const struct sockaddr* addr, char* buf, int size);

int is_ipv4_addr(const char* text);
int is_ipv6_addr(const char* text);
int is_ip_addr(const char* text);
int is_local_only_ipv4(const uint8_t* addr);
int is_loopback_ipv6(const uint8_t* addr);
int is_local_only_addr(const struct sockaddr* addr);
int ipv4_prefix_match(const uint8_t* a, const uint8_t* b, int prefix_len);
int ipv6_prefix_match(const uint8_t* a, const uint8_t* b, int prefix_len);
// 1 for the loopback literals or a literal inside a local interface's subnet.
int is_local_subnet_addr(const char* text);

int netmask_prefix_len(const struct sockaddr* mask);
// -1 for a text that is no address literal.
int netmask_str_prefix_len(const char* mask);
char* prefix_len_netmask_str(int family, int prefix_len, char* buf, int size);

// Both return static buffers and are meant for start-up only.
const char* get_default_gateway();
const char* get_default_gateway_file(const char* route_path);
const char* get_dns_server();
const char* get_dns_server_file(const char* resolv_path);

// A connected blocking TCP socket; -1 for another family or a failed connect,
// 0 when no socket can be created.
int tcp_connect_timeout(const struct sockaddr* addr, int ms);
int tcp_connect_host(const char* host, int port, int ms);
