// The order in which the agent's locks nest. This header declares nothing: it is the one place
// the order is written, and every mutex's declaration points here.
//
// It lives in support, not in the agent, because the locks it orders belong to several
// components (the hub in agent-protocol-core, diagnostics, the agent's parts) and support is the
// one library all of them already depend on: each mutex can name this file without reaching up.
//
// A thread that holds a lock of one rank takes only locks of a later rank, never of its own or
// an earlier one. Outermost first:
//
//   1. Asynchronous locks (support::async::AsyncLock: the upload lock of one attachment, a shared
//      bridge's handshake permit). They are held across co_await, so they come before every
//      thread mutex; a coroutine holding one takes mutexes only between its suspensions.
//
//   2. The hub's lifecycle lock (SessionHub::State::lifecycle_mutex). A command the hub serves
//      itself holds it through its store work and its fan-out, so that a lifecycle change
//      waits for the command to finish.
//
//   3. The harness pool (HarnessPool::mutex_). Held while a bridge is started, so the spawn
//      takes rank 5 locks under it.
//
//   3a. A harness session runtime's transition lock (RuntimeCore::transition), held through one
//      turn or interaction transition and the store writes that record it, and under it the
//      runtime's active turn (RuntimeCore::active_turn), which a settlement also holds through
//      those writes. The runtime's other guarded values (harness/runtime/core.hpp's Guarded)
//      are leaves.
//
//   3b. The access table's change lock (Access::change_mutex_): one change at a time, held
//      through the change's private-file write; it takes the table's state lock (a leaf).
//
//   4. The store's connection lock (SqliteStore::Locked). Held from an operation's first
//      statement to its commit or rollback; nothing in the store waits on another store lock.
//
//   4b. The adapter owner's locks (managed_adapters::ManagedAdapters), outermost first: its
//      store lock (held through a whole install or removal, downloads included, on the owner's
//      own threads), then metadata, launches, operations, unavailable. Its remote-catalog lock
//      is never held with another of them. Under them only rank 5 locks are taken (the adapter
//      store's lease table) and nothing calls out of the owner.
//
//   5. Leaf locks, held to read or change one table, queue or slot and released before anything
//      else is called. Under a leaf lock nothing is taken but the log (rank 6): no other leaf, no
//      callback, delegate or waker (they are copied out and called after the lock is released).
//      The leaves: the hub's authenticated, subscriptions, revisions, summaries, outbound,
//      delegate and waker mutexes and its session registry; the harness registry, a transport's
//      pending table, a bridge client's child and diagnostics mutexes, a shared bridge's
//      handshake record and the child reaper; the adapter owner's worker list; the access
//      table's state (a readers-writer lock); the store's upload-lock table and image decode
//      gate; the diagnostics recorder and its HTTP endpoint's connection set; the adapter store's lease table (held through a listing's file
//      checks, which take no lock); the state of every support::async primitive.
//
//   6. The log's output lock (support/log.hpp), innermost of all: anything may log while holding
//      any other lock, and the log takes nothing.
//
// Two rules hold for every rank but the first: no thread mutex is held across co_await (the
// coroutine may resume on another thread, and a suspended holder stalls every other one), and
// a new mutex is a support::Mutex with what it guards marked SUPPORT_GUARDED_BY
// (support/mutex.hpp), so the clang build checks it. A lock that fits none of these ranks gets
// its place in this list in the change that adds it.
//
// Where two ranked mutexes are members of one object (or statics), their order is written on
// the member too, as SUPPORT_ACQUIRED_AFTER / SUPPORT_ACQUIRED_BEFORE (support/
// thread_annotations.hpp), and the clang build checks it (-Wthread-safety-beta) wherever one
// function holds both, or holds one by a SUPPORT_REQUIRES. The analysis cannot name a member of
// another object, so the order between parts is checked only by review of this list.
#pragma once

// Further locks, in the ranks above:
//   - rank 2, before every other lock of that rank: the LAN listener's route lock
//     (lan::ConnectionShared::route_lock), held over one inline envelope's handling, a route
//     check or a drain, never across co_await; the route table, the hub's locks and the
//     coordinator's are taken under it.
//   - rank 2, after the route lock and before the hub's lifecycle lock and the model catalog
//     table: the coordinator's gates and named locks, outermost first as agent_coordinator.hpp
//     writes them (the shutdown gate, a session's lock, several in ascending id order, the
//     metadata lock, the adapter gate, a provider's lock). The gates are the coordinator's own
//     readers-writer gates (coordinator::WriterGate), which the analysis does not follow. The
//     hub calls the coordinator only with none of its own locks held.
//   - rank 2, beside the hub's lifecycle lock and never nested with it: the coordinator's model
//     catalog table (AgentCoordinator::catalogs_mutex_), held through a catalog change's store
//     work and the notification it publishes, so changes reach clients in the order they were
//     made; never across adapter work.
//   - rank 2, after the coordinator's named locks, never nested with the hub's lifecycle lock or
//     the model catalog table, and one at a time: the coordinator's tables. Its session table
//     (sessions_mutex_) retires runtimes and gives pool shares back under it (ranks 3 and 3a);
//     its workspace table is held through the workspace's store write and the notification it
//     publishes; its sign-in endpoint table asks an endpoint about its flow (below); its hold on
//     the adapter owner (managed_mutex_, a readers-writer lock) is held through calls into the
//     owner (rank 4b).
//   - rank 3, before the access table's change lock: the pairing service's invitation table
//     (lan::pairing::Pairing::mutex_), held through one pairing operation, which may approve or
//     revoke a grant in the access table (rank 3b and its state leaf) but takes nothing else.
//   - rank 3c, before the store's connection lock: a session's delivery cursor
//     (coordinator::SessionDelivery::mutex), held through a drain from the store read to the
//     last hand-over to the hub, which takes only the hub's leaves. Just before it, a relay's
//     hold on its broadcast (RelayTask::receiving), held while one thread takes and hands over
//     the broadcast's values, which takes the delivery cursor and the broadcast's own leaf.
//   - after rank 4b and before the leaves, each taking nothing but leaves: the LAN route table
//     (lan::MultiConnectionRoutes::mutex_), which hands a wake-up to a connection's event queue;
//     a sign-in endpoint's flow slot (authentication::Endpoint::flow_mutex_), then its status;
//     the account's saved record (account::Account::saved_mutex_, a readers-writer lock), read
//     for a status with the account's last error and the access table's state under it.
//   - rank 5 (leaves): the count of a coordinator's catalog refreshes, and the hand-over of a
//     provider session prepared for model discovery; a coordinator's lock tables' own maps, its
//     delivery table and diagnostics handle, the counters inside each of its gates; the hub
//     waker's set of unrouted sessions (lan::HubWaker); a sign-in endpoint's status; the
//     account's last error; the LAN port's count of opening connections per peer address.
