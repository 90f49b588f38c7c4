#pragma once
// Device discovery: finds the modules the host can reach and describes each
// by a link specifier. USB modules come from the USB enumeration; modules
// with their own TCP/IP interface answer a UDP multicast request sent on
// every local IPv4 network.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qDefs.h"

// Called once per found module with a spec that lives only during the call;
// *accepted starts false and is set by a callback that takes the module; the
// result true goes on, false stops the enumeration.
typedef bool (*discoveryCallback)(const linkSpec* spec, bool* accepted, void* reference);

// Module discovery on the local networks: the request goes to this group and
// port, the modules answer to the host on the reply port.
#define MODULE_DISCOVERY_GROUP "232.2.2.2"
#define MODULE_DISCOVERY_PORT 9888
#define MODULE_DISCOVERY_REPLY_PORT 9889
#define MODULE_DISCOVERY_REQUEST_SIZE 16
#define MODULE_DISCOVERY_REPLY_SIZE 16
// Listening ends after this long without a reply.
#define MODULE_DISCOVERY_WAIT_MS 2000
// A flood of replies cannot keep a search going for ever: listening also ends
// after this many datagrams.
#define MODULE_DISCOVERY_MAX_REPLIES 512
// Replies shorter than this carry no complete serial number and are ignored.
#define MODULE_DISCOVERY_MIN_REPLY 8
// Model code of a module whose reply ends before the model byte.
#define MODULE_DISCOVERY_NO_MODEL 0xFF

// Number of Kelmarion modules the last USB enumeration found attached but
// could not open because this user lacks permission (0 when none).
uint32_t qDiscovery_LastInaccessibleUSBCount(void);

// Walks the modules of one transport and hands each found spec to the
// callback (which sees a spec that lives only during the call). Returns the
// number of modules the callback accepted. interfaceAddress is an IPv4
// address in network byte order; 0 and 127.0.0.1 mean no particular one.
uint8_t qDiscovery_EnumerateModules(linkType type, discoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress);
// The spec of the module with that serial number, or null; the caller
// releases it with qLinkSpec_Destroy.
linkSpec* qDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interfaceAddress);
// The spec of the first module found with a serial number other than 0, or null.
linkSpec* qDiscovery_FindFirstModule(linkType type, uint32_t interfaceAddress);
// Discovery of link-sharing servers (the shared link types 4 to 7). With
// interfaceAddress 0 or 127.0.0.1 (or a host without interfaces) the servers
// on this host are asked by loopback multicast (group 224.0.0.7 on
// 127.0.0.1, one request per server port offset, at most 1 s each) and only
// specs naming 127.0.0.1 are taken; otherwise a beacon search runs on that
// interface for 2.2 s. Each server is reported once. Returns the number of
// specs the callback accepted; 0 when link sharing (kelshare) is not part of
// the program.
uint8_t qDiscovery_Enumerate_qEtherModules(discoveryCallback callback, void* reference, uint32_t interfaceAddress);

// The TCP/IP module enumeration itself (unix_discovery.cpp).
uint8_t qDiscovery_EnumerateTCPIPModules(discoveryCallback callback, void* reference, uint32_t interfaceAddress);

// Fills addresses with the IPv4 addresses (network byte order) of the host's
// interfaces that are up, loopback excluded, at most capacity of them;
// returns the count (0 for a null array).
int qDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity);
// Writes the dotted text of an IPv4 address (network byte order) into text
// (cleared first) and returns its length; 0 when length is below 16 or the
// conversion fails.
int qDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int length);

// The 16-byte discovery request: byte 0 = 1, the rest 0. Returns the number
// of bytes written (0 when size is below 16 or buffer is null).
size_t qDiscovery_BuildModuleRequest(uint8_t* buffer, size_t size);
// Turns one discovery reply of `length` bytes from `senderAddress` (IPv4,
// network byte order) into a TCP/IP spec: byte 1 module address (also the
// router), bytes 2-3 TCP port and 4-7 serial number (least significant byte
// first), byte 12 model code (0xFF when the reply is shorter than 13 bytes);
// bytes beyond 16 are not looked at. False (spec untouched) for a null
// argument or a reply shorter than 8 bytes.
bool qDiscovery_ParseModuleReply(const uint8_t* reply, size_t length, uint32_t senderAddress, linkSpec* spec);
