#pragma once
// The rights helper of a start as root for a user. A process that reads the user's files, loads
// the toolkit and the desktop module, serves the page and can be asked to restart cannot hold
// capabilities safely: anything of the user's that it loads or runs would hold them too. So the
// start forks this helper first, while it is still root and has read nothing of the user's, and
// then drops every right it has.
//
// The helper is the user (their ids and groups), keeps the network's rights (elevation.hpp's
// kNetworkRights, DAC_OVERRIDE only where /dev/net/tun refuses the user, effective only for that
// open), is not dumpable, and ignores the stop signals. After the fork it loads no library, opens
// no file of the user's, and runs nothing but the network tool (`ip`) from a fixed folder of
// root's, with a fixed environment of its own and words it writes itself. It reads the two
// hardware identifiers that root alone may read once, before it becomes the user.
//
// Code of the user's can run inside the program (a preloaded library, a toolkit module, a tracer
// right after an exec), so every request is taken as the user's own word, and what it grants is
// the tunnel's own work and no more:
//   - it answers only the program's own process: the kernel's credentials on each message must
//     carry the pid of the process it was forked from, which it watches through a pidfd taken at
//     the fork (kept across the program's execs); a copy of the socket elsewhere gets nothing;
//   - it ends when the program ends (whatever ended it, a kill -9 too, and whoever else holds a
//     copy of the socket), taking back everything it made: the device, the rule, the host routes,
//     the redirect;
//   - the TUN device: only the program's own name (kTunnelDevice), made anew, never one of that
//     name it did not make; handed over as a descriptor, and removed at the end even when the
//     descriptor made it persistent;
//   - the device's one address: a private IPv4 /32, no address of the machine's, and one the main
//     table reaches by a default route alone (no connected subnet, no more specific route); its
//     MTU; through it, only its fallback default (metric 9999 or more) and the program's table;
//   - the rule: only from that address to the program's table, at its priority;
//   - host routes, marked as the program's, a few at once: only to an address the main table
//     reaches by a default route, through that very route's gateway and device, so that adding
//     one changes no packet's path;
//   - the redirect's programs, loaded from the object built into the program, their links and
//     maps kept here; targets only of the user's uid, redirected to the device's address;
//   - the priority of the program's own threads, only while its device is there and at most as
//     many as the tunnel runs;
//   - the two identifiers.
//   - ICMP echoes, which it sends itself over sessions of their own (echo_service.hpp), passing
//     back only the answers to the program's own echoes: no ICMP socket is handed over.
// Anything else is refused with a text that says why, logged
// here (on the standard error the start had, at a bounded rate) and handed to the program.
#include "framework/elevation.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim::rights {

// Forks the helper for `user` (this process is root and has one thread): the program's end of
// their socket pair (close-on-exec). The helper itself never returns from here.
util::Result<int> start_helper(const framework::elevation::Account& user);

}  // namespace pelnira::platform::sim::rights
