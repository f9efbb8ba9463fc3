// How the simulator observes the host's accesses to the BAR, the node's config space.
//
// The host's mappings of the BAR carry no access rights, so every load and store through them
// faults. The SIGSEGV handler decodes the faulting instruction (x86_move.h), performs that one
// access against the device's own view of the space through the register bus (register_bus.h),
// which records and checks it, writes a loaded value into the destination register and steps
// over the instruction: each access reaches the device synchronously, in program order, as on a
// bus. An instruction it cannot decode is single-stepped instead: the page is opened, the trap
// flag set, and after the one instruction (SIGTRAP) the bus compares the page with what it held
// before (so writes are still seen; a read is recorded without its width) and the page is
// closed again.
//
// While the host polls a register the device has declared it will not change, the bus may let
// reads pass (the mappings become readable; stores still fault): those reads cost nothing and
// are not recorded one by one, only the host's sleeps between them are (see register_bus.h).
// The next store, kernel request or device action closes the mappings again.
//
// A thread that blocked every signal (as the host does before opening the device) would be
// killed by a blocked synchronous fault, so the interposed pthread_sigmask/sigprocmask leave
// SIGSEGV and SIGTRAP out of every set the host blocks. Faults anywhere else, and traps that
// are not ours, go on to the handler that was installed before (the sanitizers' among them).
#pragma once

#include <signal.h>

#include <cstddef>

namespace zel_sim {
struct State;
}

namespace zel_sim::bar_access {

// A host mapping of node `s`'s BAR was made at `address` with the host's protection `prot` (the
// mapping itself carries none). Installs the handlers on first use. Returns false if there are
// more live mappings than the handler can tell apart (the new one then stays inaccessible).
bool on_map(State& s, void* address, int prot);
// A host mapping of the BAR at `address` went away.
void on_unmap(void* address);
// Lets host reads of every mapping of node `s` pass without a fault, or makes them fault again;
// without a node, of the node the calling thread serves.
void let_reads_pass(State& s);
void observe_reads(State& s);
void observe_reads();
bool reads_pass();
// Removes SIGSEGV and SIGTRAP from a set about to be blocked.
void filter_blocked(int how, sigset_t* set);

}  // namespace zel_sim::bar_access
