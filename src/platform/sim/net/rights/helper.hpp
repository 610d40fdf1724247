#pragma once
// The rights helper of a start as root for a user. A process that reads the user's files, loads
// the toolkit and the desktop module, serves the page and can be asked to restart cannot hold
// capabilities safely: anything of the user's that it loads or runs would hold them too. So the
// start forks this helper first, while it is still root and has read nothing of the user's, and
// then drops every right it has.
//
// The helper is the user (their ids and groups), keeps the network's rights (elevation.hpp's
// kNetworkRights, DAC_OVERRIDE only where /dev/net/tun refuses the user, effective only for that
// open), is not dumpable, and ignores the stop signals: it ends when the program's end of their
// socket closes, whatever ended the program (a kill -9 too). After the fork it loads no library,
// opens no file of the user's, and runs nothing but the network tool (`ip`) from a fixed folder of
// root's, with a fixed environment of its own. It reads the two hardware identifiers that root
// alone may read once, before it becomes the user, from /sys (PELNIRA_SYS_ROOT names another
// root, used only where root alone can change it).
//
// It answers one request at a time (protocol.hpp) and does only the program's own network work,
// checked:
//   - the TUN device: only the program's own name (kTunnelDevice), handed over as a descriptor;
//   - `ip`: only the forms the stand-ins run, and only on the device it made for the program, in
//     the program's own table and rule priority (windows_tools.hpp): the tunnel's address (one
//     private address, no other interface's), its MTU, its fallback default route and the
//     table's; the rule for the tunnel's address; host routes marked as the program's (its
//     routing protocol number) to an address through the gateway of a default route, leaving by
//     the interface the kernel sends that address by already, so that only the relay's packets
//     keep the path they take anyway; the deletion of routes and rules so marked;
//   - the redirect's programs, loaded from the object built into the program, their links and
//     maps kept here; targets only of the user's uid, redirected to the tunnel's address;
//   - ICMP echoes, which it sends itself over sessions of their own (echo_service.hpp): no ICMP
//     socket is handed over;
//   - the priority of the program's own threads;
//   - the two identifiers.
// Anything else is refused with a text that says why, logged here (on the standard error the
// start had) and handed to the program, which logs it too.
#include "framework/elevation.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim::rights {

// Forks the helper for `user` (this process is root and has one thread): the program's end of
// their socket pair (close-on-exec). The helper itself never returns from here.
util::Result<int> start_helper(const framework::elevation::Account& user);

}  // namespace pelnira::platform::sim::rights
