#pragma once
// A small UDP multicast socket layer: one endpoint either sends datagrams to
// a group and port, or receives what is sent there. Used by the discovery of
// link-sharing servers on this host.
#include <cstdint>

typedef struct multicastEndpoint multicastEndpoint;

// A multicast endpoint on the interface (IPv4, network byte order; 0 and
// 127.0.0.1 mean 127.0.0.1) for the group (network byte order) and port. A
// receiver binds the group address and port without address reuse, so
// creation fails (null) when the port is taken; bound to the group, it gets
// only datagrams sent to the group (joined on the interface alone), never
// unicast sent to the port from elsewhere. Time-to-live 1, receive time-out 1 second,
// multicast loopback on. Null on any failure.
multicastEndpoint* qMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool isSender);
// A receiver like qMulticast_Create's, but binding with address reuse on, so
// that several processes can listen to the same replies at once (the reply
// ports of the loopback server discovery). Null on any failure.
multicastEndpoint* qMulticast_CreateSharedReceiver(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port);
// The endpoint's socket descriptor, for waiting on it in a poll; -1 for null.
int qMulticast_GetDescriptor(const multicastEndpoint* m);
// Sends one datagram to the group: the bytes sent, -1 on a send error, -2 for
// a null endpoint or data, -3 for a receiving endpoint.
long qMulticast_Send(multicastEndpoint* m, const void* data, unsigned length);
// Receives one datagram (waiting at most 1 second): the bytes received, -1 on
// an error or time-out, -2 for a null endpoint or buffer, -3 for a sending endpoint.
long qMulticast_Receive(multicastEndpoint* m, void* buffer, int size);
// Closes and frees the endpoint and clears *m: 0, or -2 when m or *m is null.
long qMulticast_Destroy(multicastEndpoint** m);
