/*
 * Exercises the WebSocket hub without a network, from queueing and fan-out to admission,
 * keepalive, origin checks and channel routing. In the fixture tests a loop thread running Run
 * applies queued registrations and events, while a writer thread per connection moves its Send
 * queue into a fake socket that records the frames. Since these threads run independently, a test
 * first waits on a marker event, a frame or a connection count and asserts afterwards. Tests that
 * need a fixed queue state stop the loop, fill the queues, and then inspect them or start the loop
 * again. The drop totals outlive a single hub, so tests compare them with a value read beforehand.
 */
#include "foundation/ws/hub.hpp"
#include "foundation/ws/channel_adapters.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/env.hpp"

namespace tovarin::ws {
namespace {

using namespace std::chrono_literals;

// An in-memory socket: records what the writer sends, serves what the test
// queues for the reader, and can stop taking writes like a client that no
// longer reads.
class FakeSocket : public WSSocket {
 public:
  // The prefix keeps messages apart from the bare "ping" and "close" control frames in the one
  // recorded list: a message reading ping is stored as "text:ping".
  Status WriteText(std::string_view data) override { return Write("text:" + std::string(data)); }
  Status WritePing() override {
    auto st = Write("ping");
    // The handler is copied under the lock but called after its release. mu_ is not recursive, so
    // a handler that renews the deadline through SetReadDeadline() would otherwise deadlock.
    std::function<void()> pong;
    {
      std::lock_guard lock(mu_);
      if (auto_pong_) pong = pong_;
    }
    // Only a ping that was recorded gets an answer, and pong is still empty if no reader has set a
    // handler yet.
    if (st && pong) pong();
    return st;
  }
  Status WriteClose() override { return Write("close"); }
  void SetWriteDeadline(std::optional<SteadyTime> t) override {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
  }
  // Blocks until a message, the deadline or a close, and checks them in the order closed, queued
  // message, expired deadline. A queued message is therefore delivered even after the deadline,
  // while a closed socket fails even with messages left. The content is thrown away; the caller
  // learns just that something arrived.
  Status ReadMessage() override {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return Fail("use of closed network connection");
      if (!inbound_.empty()) {
        inbound_.pop_front();
        return Ok();
      }
      // The deadline is read afresh on each turn, so one that moved while the reader slept counts,
      // not the one it went to sleep with.
      if (read_deadline_ && std::chrono::steady_clock::now() >= *read_deadline_) return Fail("i/o timeout");
      if (read_deadline_) {
        cv_.wait_until(lock, *read_deadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }
  void SetReadDeadline(std::optional<SteadyTime> t) override {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
    // Wakes a sleeping reader to look at the new deadline. Without this, a reader waiting with no
    // deadline would not notice that it now has one.
    cv_.notify_all();
  }
  void SetPongHandler(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    pong_ = std::move(fn);
  }
  void SetReadLimit(int64_t bytes) override {
    std::lock_guard lock(mu_);
    read_limit_ = bytes;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // One condition variable serves readers, writers and waiting tests, so all are woken; waking a
    // single thread could pick one that has nothing to do with the close.
    cv_.notify_all();
  }

  // ---- test side
  void StopReading() {
    std::lock_guard lock(mu_);
    block_writes_ = true;
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }
  void AutoPong() {
    std::lock_guard lock(mu_);
    auto_pong_ = true;
  }
  void ClientSends(std::string msg) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(msg));
    cv_.notify_all();
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t Count(const std::string& frame) {
    std::lock_guard lock(mu_);
    return std::count(frames_.begin(), frames_.end(), frame);
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int64_t ReadLimit() {
    std::lock_guard lock(mu_);
    return read_limit_;
  }
  // Waits (up to a generous bound) until pred holds over the frames.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&, bool closed)>& pred) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it must use just its arguments: calling Frames() or Closed()
    // from it would lock mu_ twice. After ten seconds without a match the result is false, so a
    // missing frame fails an assertion instead of hanging the run.
    return cv_.wait_for(lock, 10s, [&] { return pred(frames_, closed_); });
  }
  bool WaitFrame(const std::string& frame) {
    return WaitUntil([&](const auto& f, bool) { return std::find(f.begin(), f.end(), frame) != f.end(); });
  }
  bool WaitClosed() {
    return WaitUntil([](const auto&, bool closed) { return closed; });
  }

 private:
  Status Write(std::string frame) {
    std::unique_lock lock(mu_);
    if (block_writes_) {
      auto deadline = write_deadline_.value_or(SteadyTime::max());
      cv_.wait_until(lock, deadline, [&] { return closed_; });
      return Fail(closed_ ? "use of closed network connection" : "i/o timeout");
    }
    if (closed_) return Fail("use of closed network connection");
    if (fail_writes_) return Fail("broken pipe");
    // A failed write returns before this point, so a frame in the list means that its write
    // succeeded. The notification lets WaitUntil() test its condition again.
    frames_.push_back(std::move(frame));
    cv_.notify_all();
    return Ok();
  }

  // Guards the fields below, which the test, writer and reader threads reach at the same time.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::deque<std::string> inbound_;
  bool closed_ = false, block_writes_ = false, fail_writes_ = false, auto_pong_ = false;
  std::optional<SteadyTime> read_deadline_, write_deadline_;
  std::function<void()> pong_;
  int64_t read_limit_ = 0;
};

// A hub with its loop running, and connections whose writers run.
class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 0 sets no connection cap, so these tests are bounded by the queues alone. The capture
    // logger lets them assert on log lines.
    hub = std::make_shared<Hub>(logging::NewCaptureLogger(log), 0);
    StartLoop();
  }
  // The loop ends first, so it hands out no more events while the writers wind down. Each socket
  // is closed and the shared writer context cancelled before the join, which would otherwise wait
  // on a writer that is still idle.
  void TearDown() override {
    StopLoop();
    for (auto& [conn, t] : writers) {
      conn->Conn->Close();
      writer_cancel();
      t.join();
    }
  }
  void StartLoop() {
    // Each start needs a new context, because StopLoop() has cancelled the previous one and a loop
    // running on that would end at once.
    auto [ctx, cancel] = WithCancel(Context::Background());
    loop_cancel = cancel;
    loop = std::thread([this, ctx] { hub->Run(ctx); });
  }
  void StopLoop() {
    // The check allows a second call: several tests stop the loop themselves, and TearDown() stops
    // it again.
    if (loop.joinable()) {
      loop_cancel();
      loop.join();
    }
  }
  // A registered connection; with_writer starts its writer.
  std::pair<std::shared_ptr<WSConnection>, std::shared_ptr<FakeSocket>> Connect(const std::string& tenant,
                                                                                const std::string& account,
                                                                                bool with_writer = true) {
    auto sock = std::make_shared<FakeSocket>();
    auto conn = NewWSConnection(hub, sock, tenant, "user-" + account, account);
    // This only queues the registration. ConnCount() and HasTenant() reflect it once the loop has
    // handled it, so tests call Settle() before they look.
    hub->Register(conn);
    if (with_writer) {
      writers.emplace_back(conn, std::thread([conn, ctx = writer_ctx] { conn->WritePump(ctx); }));
    }
    return {conn, sock};
  }
  // Every queued operation and event before this call has been handled once
  // the marker reaches the probe connection.
  void Settle() {
    // The counter gives each call its own marker. The probe's frames are kept, so a repeated
    // marker would be found at once and nothing would be waited for.
    static int n = 0;
    const std::string marker = "marker-" + std::to_string(++n);
    // Needs AddProbe() beforehand, as the wait is on the probe's socket. The tenant is the probe's
    // own, so markers do not turn up among the frames of the connections under test.
    hub->Broadcast({"probe-tenant", "", marker, nullptr});
    ASSERT_TRUE(probe_sock->WaitFrame("text:{\"type\":\"" + marker + "\",\"data\":null}"));
  }
  // The probe is a registered connection like the others, so the counts expected in the tests
  // include it.
  void AddProbe() { std::tie(probe, probe_sock) = Connect("probe-tenant", "probe"); }

  std::shared_ptr<logging::LogCapture> log = std::make_shared<logging::LogCapture>();
  std::shared_ptr<Hub> hub;
  std::thread loop;
  CancelFunc loop_cancel;
  // Must stay above the next two members: they are initialized from it, and members are
  // initialized in the order of their declaration.
  std::pair<Context, CancelFunc> writer_pair = WithCancel(Context::Background());
  Context writer_ctx = writer_pair.first;
  CancelFunc writer_cancel = writer_pair.second;
  std::vector<std::pair<std::shared_ptr<WSConnection>, std::thread>> writers;
  std::shared_ptr<WSConnection> probe;
  std::shared_ptr<FakeSocket> probe_sock;
};

TEST_F(HubFixture, EventsReachTheirAccountOrTheWholeTenant) {
  AddProbe();
  auto [a1, sa1] = Connect("t1", "acc-a");
  auto [a2, sa2] = Connect("t1", "acc-a");
  auto [b1, sb1] = Connect("t1", "acc-b");
  // Has the same account name under another tenant. It must receive neither t1 event, which shows
  // that accounts are matched within their tenant.
  auto [other, so] = Connect("t2", "acc-a");
  Settle();
  // Four connections and the probe.
  EXPECT_EQ(hub->ConnCount(), 5);
  EXPECT_TRUE(hub->HasTenant("t1"));
  EXPECT_TRUE(hub->HasAccount("t1", "acc-b"));
  EXPECT_FALSE(hub->HasAccount("t2", "acc-b"));

  const uint64_t dropped = EventsDroppedTotal();
  hub->Broadcast({"t1", "acc-a", "theme.updated", Json{{"theme", "dark"}, {"note", "<b>&"}}});
  hub->Broadcast({"t1", "", "session.created", Json{{"id", "s1"}}});
  hub->Broadcast({"t9", "", "nobody.home", nullptr});
  hub->Broadcast({"t1", "acc-zzz", "nobody.home", nullptr});
  Settle();

  const std::string theme = R"(text:{"type":"theme.updated","data":{"theme":"dark","note":"\u003cb\u003e\u0026"}})";
  const std::string session = R"(text:{"type":"session.created","data":{"id":"s1"}})";
  // Settle() shows that the loop has queued the events and that the probe's writer has caught up.
  // The other writers run on threads of their own, so their sockets need a wait too.
  for (auto* s : {sa1.get(), sa2.get(), sb1.get()}) ASSERT_TRUE(s->WaitFrame(session));
  for (auto* s : {sa1.get(), sa2.get()}) EXPECT_EQ(s->Frames(), (std::vector<std::string>{theme, session}));
  EXPECT_EQ(sb1->Frames(), (std::vector<std::string>{session}));
  EXPECT_TRUE(so->Frames().empty());
  EXPECT_EQ(EventsDroppedTotal(), dropped);  // events without receivers count nothing
}

TEST_F(HubFixture, UnregisterClosesTheQueueOnceAndTheWriterSendsClose) {
  AddProbe();
  auto [conn, sock] = Connect("t1", "acc");
  hub->Unregister(conn);
  hub->Unregister(conn);
  Settle();
  EXPECT_EQ(hub->ConnCount(), 1);  // the probe
  EXPECT_FALSE(hub->HasTenant("t1"));
  ASSERT_TRUE(sock->WaitClosed());
  // Two requests to unregister still lead to a single close frame.
  EXPECT_EQ(sock->Frames(), (std::vector<std::string>{"close"}));

  // Directly on the index, too: a second removal changes nothing.
  auto direct = NewWSConnection(hub, std::make_shared<FakeSocket>(), "t3", "u", "a");
  // With the loop joined, the test thread alone changes the index through the direct calls below.
  StopLoop();
  hub->registerConn(direct);
  hub->registerConn(direct);
  // The probe and direct, which counts once although it was registered twice.
  EXPECT_EQ(hub->ConnCount(), 2);
  hub->UnregisterConn(direct);
  hub->UnregisterConn(direct);
  EXPECT_EQ(hub->ConnCount(), 1);
  EXPECT_TRUE(direct->Send.Closed());
  // The quoted match finds just this connection, because Connect() prefixes its users with
  // "user-". A single line for two calls shows that the second registration was ignored.
  EXPECT_TRUE(log->Find({"ws connection registered", "\"user_id\":\"u\""}).size() == 1);
  EXPECT_TRUE(log->Find({"ws connection unregistered", direct->ID}).size() == 1);
}

TEST_F(HubFixture, RegisterAndUnregisterKeepTheirOrder) {
  // Queued before the loop sees either: the removal must not overtake the
  // registration, or the connection would count against the cap forever.
  StopLoop();
  std::vector<std::shared_ptr<WSConnection>> conns;
  // Fifty registrations fit into the register queue's 64 places, so none is refused while the loop
  // stands still.
  for (int i = 0; i < 50; ++i) {
    auto c = NewWSConnection(hub, std::make_shared<FakeSocket>(), "t", "u", "a" + std::to_string(i % 3));
    hub->Register(c);
    hub->Unregister(c);
    conns.push_back(c);
  }
  StartLoop();
  AddProbe();
  Settle();
  EXPECT_EQ(hub->ConnCount(), 1);
  EXPECT_FALSE(hub->HasTenant("t"));
  for (const auto& c : conns) EXPECT_TRUE(c->Send.Closed());
}

TEST_F(HubFixture, SlowConsumerIsClosedOthersKeepReceiving) {
  AddProbe();
  auto [fast, fast_sock] = Connect("t1", "acc");
  auto [slow, slow_sock] = Connect("t1", "acc", /*with_writer=*/false);  // nobody drains its queue
  Settle();
  const uint64_t dropped = EventsDroppedTotal();
  // 256 fill the queue; 10 more find it congested and full; the 11th such
  // event closes the connection.
  const auto start = std::chrono::steady_clock::now();
  // The broadcast queue holds 4096 events, so a burst of 256 cannot overflow it and each event
  // reaches the loop.
  for (int i = 0; i < 256; ++i) hub->Broadcast({"t1", "", "e", Json(i)});
  // Lets the fast writer catch up before the next batch. With events still pending, its own queue
  // could fill as well and the wrong connection would be closed.
  ASSERT_TRUE(fast_sock->WaitUntil([&](const auto& f, bool) { return f.size() == 256u; }));
  // The fast writer may show the last event before the loop has queued it for
  // the slow connection; the probe comes after all 256 in the loop's order.
  Settle();
  EXPECT_EQ(slow->Send.Size(), 256u);
  for (int i = 0; i < 11; ++i) hub->Broadcast({"t1", "", "e", Json(i)});
  const auto sender_time = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sender_time, 5s);  // the sender never waits on a slow client

  ASSERT_TRUE(fast_sock->WaitUntil([&](const auto& f, bool) { return f.size() == 256u + 11; }));
  ASSERT_TRUE(slow_sock->WaitClosed());
  Settle();  // the close's unregister has been handled
  EXPECT_FALSE(slow->Send.TrySend(std::make_shared<const std::string>("x")));
  EXPECT_TRUE(slow->Send.Closed());
  // The probe and the fast connection remain.
  EXPECT_EQ(hub->ConnCount(), 2);
  // The event that closes the connection counts as dropped too, giving 11, while just the ten
  // before it log the backpressure line checked next.
  EXPECT_EQ(EventsDroppedTotal(), dropped + 11);
  EXPECT_EQ(log->Find({"event dropped due to backpressure"}).size(), 10u);
  EXPECT_EQ(log->Find({"slow consumer detected, closing connection", "\"slow_count\":11"}).size(), 1u);
  EXPECT_FALSE(fast_sock->Closed());
}

TEST_F(HubFixture, CongestedButDrainingConnectionStaysOpen) {
  AddProbe();
  auto [conn, sock] = Connect("t1", "acc", /*with_writer=*/false);
  Settle();
  // 200 queued: congested, yet every event finds room, so the slow count
  // returns to 0 each time and the connection is never closed.
  for (int i = 0; i < 200; ++i) hub->Broadcast({"t1", "", "e", Json(i)});
  Settle();
  EXPECT_EQ(conn->Send.Size(), 200u);
  EXPECT_EQ(conn->SlowCount(), 0);
  for (int round = 0; round < 5; ++round) {
    // TryReceive() stands in for the absent writer. Each round takes 20 and then adds 20, so the
    // queue moves between 180 and 200 and never reaches its 256 places.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn->Send.TryReceive());
    for (int i = 0; i < 20; ++i) hub->Broadcast({"t1", "", "e", Json(i)});
    Settle();
  }
  EXPECT_FALSE(conn->Send.Closed());
  EXPECT_FALSE(sock->Closed());
  EXPECT_EQ(hub->ConnCount(), 2);
}

TEST_F(HubFixture, QueuesDropWhenFullAndNeverBlock) {
  StopLoop();
  const uint64_t events = EventsDroppedTotal();
  const uint64_t regs = RegistrationsDroppedTotal();
  // One event more than the queue's 4096 places, with nobody taking any out. The newcomer,
  // Json(4096), is dropped rather than the oldest, so the drained list runs from 0 to 4095.
  for (int i = 0; i < 4097; ++i) hub->Broadcast({"t", "", "e", Json(i)});
  EXPECT_EQ(EventsDroppedTotal(), events + 1);
  EXPECT_EQ(log->Find({"ws broadcast queue full, event dropped", "\"event_type\":\"e\""}).size(), 1u);
  auto drained = hub->DrainBroadcast();
  ASSERT_EQ(drained.size(), 4096u);
  EXPECT_EQ(drained.front().Data, Json(0));
  EXPECT_EQ(drained.back().Data, Json(4095));
  EXPECT_TRUE(hub->DrainBroadcast().empty());

  std::vector<std::shared_ptr<WSConnection>> conns;
  for (int i = 0; i < 65; ++i) {
    conns.push_back(NewWSConnection(hub, std::make_shared<FakeSocket>(), "t", "u", "a"));
    // Registrations 0 to 63 fill the queue, and the 65th is refused through the return value
    // instead of waiting for room.
    EXPECT_EQ(hub->Register(conns.back()), i < 64);
  }
  // Removals are never dropped, however many wait.
  for (int i = 0; i < 65; ++i) hub->Unregister(conns[i]);
  EXPECT_EQ(RegistrationsDroppedTotal(), regs + 1);
  EXPECT_TRUE(log->Contains("ws register queue full, connection registration dropped"));
  EXPECT_FALSE(log->Contains("unregister dropped"));
}

TEST_F(HubFixture, ClosedConnectionsAreNeverCountedForEver) {
  // A burst of removals larger than any queue bound, all waiting at once
  // while the loop is busy elsewhere (here: stopped).
  std::vector<std::shared_ptr<WSConnection>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(NewWSConnection(hub, std::make_shared<FakeSocket>(), "t", "u", "a" + std::to_string(i % 7)));
    ASSERT_TRUE(hub->Register(conns.back()));
    // Waiting after every 32 keeps at most 32 registrations queued, half the queue's room. The
    // last wait comes at i = 287, so the final 12 may still be queued when the loop stops; their
    // removals must then follow their registrations.
    if (i % 32 == 31) {
      ASSERT_TRUE(hub->AwaitConnCount(i + 1, 10s));  // the register queue holds 64
    }
  }
  StopLoop();
  for (auto& c : conns) c->Close();  // a reset storm: each asks once or twice
  for (auto& c : conns) hub->Unregister(c);
  StartLoop();
  ASSERT_TRUE(hub->AwaitConnCount(0, 10s)) << hub->ConnCount();
  // The count of connections and the reserved places are separate figures, so both must return to
  // 0; a place left behind would go on using up the cap.
  EXPECT_EQ(hub->SlotsTaken(), 0);
  EXPECT_FALSE(hub->HasTenant("t"));
  EXPECT_FALSE(log->Contains("unregister dropped"));
}

TEST(HubAdmission, CapCheckAndReservationAreOneStep) {
  // A cap below the register queue's room, and nothing registering (no
  // loop runs): only the admissions count.
  auto hub = std::make_shared<Hub>(logging::Logger(), 50);
  std::atomic<int> admitted{0}, full{0};
  // Sized in advance so that each thread writes its own element without a lock. Keeping the
  // admissions also matters: one that is destroyed returns its place, and more than 50 threads
  // could then get in.
  std::vector<Admission> held(400);
  std::vector<std::thread> threads;
  for (int i = 0; i < 400; ++i) {
    threads.emplace_back([&, i] {
      Admission a = hub->Admit();
      if (a.ok()) {
        ++admitted;
        held[static_cast<size_t>(i)] = std::move(a);
      } else if (a.refusal() == Admission::Refusal::kFull) {
        ++full;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 50);
  // 50 + 350 = 400, so no thread was refused for another reason such as kQueueFull.
  EXPECT_EQ(full.load(), 350);
  EXPECT_EQ(hub->SlotsTaken(), 50);
  held.clear();  // unused admissions give their places back
  EXPECT_EQ(hub->SlotsTaken(), 0);
  EXPECT_TRUE(hub->CanAcceptConnection());

  // Without a cap the register queue's room bounds what may wait.
  auto open = std::make_shared<Hub>(logging::Logger(), 0);
  const uint64_t dropped = RegistrationsDroppedTotal();
  std::vector<Admission> waiting;
  // Nothing is registered here. Holding 64 admissions uses up the register queue's room, so an
  // admission reserves a queue place too; the 65th is refused and counted as a dropped
  // registration.
  for (int i = 0; i < 64; ++i) waiting.push_back(open->Admit());
  Admission one_more = open->Admit();
  EXPECT_FALSE(one_more.ok());
  EXPECT_EQ(one_more.refusal(), Admission::Refusal::kQueueFull);
  EXPECT_EQ(RegistrationsDroppedTotal(), dropped + 1);
}

TEST(HubAdmission, UpgradesWaitingForTheLoopCountAgainstTheCap) {
  auto hub = std::make_shared<Hub>(logging::Logger(), 3);
  std::vector<Admission> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(hub->Admit());
    ASSERT_TRUE(held.back().ok());
  }
  // None is registered yet, and still the hub is full.
  EXPECT_EQ(hub->ConnCount(), 0);
  EXPECT_FALSE(hub->CanAcceptConnection());
  Admission fourth = hub->Admit();
  EXPECT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.refusal(), Admission::Refusal::kFull);

  // Registered through its admission, a connection keeps its one place
  // until the loop removes it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { hub->Run(ctx); });
  auto conn = NewWSConnection(hub, nullptr, "t", "u", "a");
  hub->Register(conn, std::move(held[0]));
  ASSERT_TRUE(hub->AwaitConnCount(1, 10s));
  // One place belongs to the registered connection and two to the admissions still in held.
  // Removing the connection frees its own place alone, which leaves 2.
  EXPECT_EQ(hub->SlotsTaken(), 3);
  hub->Unregister(conn);
  ASSERT_TRUE(hub->AwaitConnCount(0, 10s));
  EXPECT_EQ(hub->SlotsTaken(), 2);
  EXPECT_TRUE(hub->CanAcceptConnection());
  cancel();
  loop.join();
}

TEST_F(HubFixture, PingsKeepAnsweringClientsAndDropSilentOnes) {
  // Set before the first connection so that its pumps start with these values. About six pings fit
  // into one pong wait, so a single late answer does not cost the connection.
  hub->SetTimings({.ping_period = 10ms, .pong_wait = 60ms, .write_wait = 1s, .send_timeout = 1s});
  AddProbe();

  // Answers every ping: still connected after many pong waits.
  auto [live, live_sock] = Connect("t1", "live");
  live_sock->AutoPong();
  std::thread live_reader([c = live] { c->ReadPump(); });
  // Sends data but never answers pings: only pongs renew the deadline.
  auto [mute, mute_sock] = Connect("t1", "mute");
  std::atomic<bool> stop_chatter{false};
  std::thread chatter([&, s = mute_sock] {
    while (!stop_chatter && !s->Closed()) {
      s->ClientSends("hello");
      // The gap lets the reader empty its queue. ReadMessage() serves queued messages before it
      // checks the deadline, so a queue that never ran dry would hide the time-out.
      std::this_thread::sleep_for(1ms);  // pacing only
    }
  });
  std::thread mute_reader([c = mute] { c->ReadPump(); });

  ASSERT_TRUE(mute_sock->WaitClosed());
  mute_reader.join();
  stop_chatter = true;
  chatter.join();
  // Twenty pings at 10 ms take about 200 ms, more than three pong waits of 60 ms. A deadline that
  // pongs did not renew would have run out by then.
  ASSERT_TRUE(live_sock->WaitUntil([](const auto& f, bool) { return std::count(f.begin(), f.end(), "ping") >= 20; }));
  EXPECT_FALSE(live_sock->Closed());
  EXPECT_EQ(live_sock->ReadLimit(), 64 * 1024);
  // Lets the loop handle the removal of the mute connection before the index is asked.
  Settle();
  EXPECT_FALSE(hub->HasAccount("t1", "mute"));
  EXPECT_TRUE(hub->HasAccount("t1", "live"));

  // Pongs keep renewing this reader's deadline, so closing the socket is what makes ReadMessage()
  // fail; without it the join would not return.
  live_sock->Close();
  live_reader.join();
}

TEST_F(HubFixture, WriteFailureEndsTheWriter) {
  AddProbe();
  auto [conn, sock] = Connect("t1", "acc");
  Settle();
  // Writes start failing after the connection is registered. The event below then gives the writer
  // something to send, and that failed write must close the socket and log its cause.
  sock->FailWrites();
  hub->Broadcast({"t1", "", "e", nullptr});
  ASSERT_TRUE(sock->WaitClosed());
  EXPECT_FALSE(log->Find({"ws write message failed, closing connection", "broken pipe"}).empty());
}

TEST_F(HubFixture, SendMessageWaitsBrieflyAndFailsOnClosedQueue) {
  hub->SetTimings({.send_timeout = 20ms});
  auto conn = NewWSConnection(hub, std::make_shared<FakeSocket>(), "t", "u", "a");
  // No writer runs for this connection, so nothing leaves the queue: SendBufferSize messages fit,
  // and the next one waits out the 20 ms.
  for (size_t i = 0; i < SendBufferSize; ++i) ASSERT_TRUE(conn->SendMessage("m"));
  auto full = conn->SendMessage("m");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "ws send timeout (client=" + conn->ID + ", tenant=t)");
  conn->Send.Close();
  EXPECT_FALSE(conn->SendMessage("m"));
}

TEST(Hub, ConnectionCapFromEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, int32_t>> cases = {
      {std::nullopt, 256}, {"", 256}, {"0", 256}, {"-3", 256}, {"abc", 256}, {" 5", 256}, {"5", 5}, {"+7", 7},
  };
  // Unset, empty, zero, negative and non-numeric values fall back to 256, and so does a number
  // behind a blank, while a leading plus sign is accepted.
  for (const auto& [value, want] : cases) {
    ScopedEnv env("TOVARIN_WS_MAX_CONNS", value);
    EXPECT_EQ(NewHub({})->MaxConns(), want) << value.value_or("<unset>");
  }
  ScopedEnv env("TOVARIN_WS_MAX_CONNS", "2");
  auto hub = NewHub({});
  EXPECT_TRUE(hub->CanAcceptConnection());
  // Called directly, so the connection counts at once without a loop. The first of two leaves
  // room; the second fills the cap.
  hub->registerConn(NewWSConnection(hub, std::make_shared<FakeSocket>(), "t", "u", "a"));
  EXPECT_TRUE(hub->CanAcceptConnection());
  hub->registerConn(NewWSConnection(hub, std::make_shared<FakeSocket>(), "t", "u", "b"));
  EXPECT_FALSE(hub->CanAcceptConnection());
  // A 0 passed to the constructor means no cap, whereas "0" in the environment gives the default
  // of 256.
  EXPECT_TRUE(std::make_shared<Hub>(logging::Logger(), 0)->CanAcceptConnection());
}

TEST(Hub, OriginPolicy) {
  const std::vector<std::string> allowed = {"http://localhost:5173", "https://app.example.test"};
  struct Case {
    std::string origin;
    bool allow_empty;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173", false, true},
      {"https://app.example.test", false, true},
      {"http://127.0.0.1:19824", false, true},
      {"https://localhost", false, true},
      {"http://localhost:9999/x", false, true},
      {"http://[::1]:19824", false, false},
      {"http://evil.example", false, false},
      {"http://localhost.evil.example", false, false},
      {"http://127.0.0.1.evil.example", false, false},
      {"http://user@evil.example", false, false},
      {"null", false, false},
      {"localhost:5173", false, false},
      {"http://localhost:abc", false, false},
      {"http://LOCALHOST", false, false},
      {"", false, false},
      {"", true, true},
  };
  for (const auto& c : cases) {
    // The blanks around the 1 show that the value is trimmed before it is compared. The switch
    // matters just for the empty origin.
    ScopedEnv env("TOVARIN_WS_ALLOW_EMPTY_ORIGIN", c.allow_empty ? " 1 " : "0");
    EXPECT_EQ(CheckOrigin(c.origin, allowed), c.want) << "'" << c.origin << "'";
  }
}

TEST(Hub, AllowedOriginsFromEnvironment) {
  {
    // The list is split at commas, trimmed, and its blank item skipped; what remains follows the
    // three built-in origins. Since this variable has entries, the second one is not used.
    ScopedEnv a("TOVARIN_WS_ALLOWED_ORIGINS", " https://a.test , ,https://b.test");
    ScopedEnv b("WS_ALLOWED_ORIGINS", "https://ignored.test");
    EXPECT_EQ(LoadAllowedOrigins(),
              (std::vector<std::string>{"http://localhost:8000", "http://localhost:5173", "http://localhost:3000",
                                        "https://a.test", "https://b.test"}));
  }
  {
    // An empty value counts as unset, so the second variable supplies the list.
    ScopedEnv a("TOVARIN_WS_ALLOWED_ORIGINS", "");
    ScopedEnv b("WS_ALLOWED_ORIGINS", "https://fallback.test");
    auto origins = LoadAllowedOrigins();
    EXPECT_EQ(origins.back(), "https://fallback.test");
    EXPECT_TRUE(CheckOrigin("https://fallback.test", origins));
    EXPECT_FALSE(CheckOrigin("https://fallback.test", {}));
  }
}

// Records each send as target|channel|target id|content, so one string shows both what the manager
// passed on and what it wrote into the message. With fail set, Start() fails while Send() and
// Stop() still succeed.
class RecordingAdapter : public ChannelAdapter {
 public:
  explicit RecordingAdapter(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  std::string Name() const override { return name_; }
  void OnMessage(std::function<void(const ChannelMessage&)>) override {}
  Status Send(const Context&, const std::string& target, ChannelMessage& msg) override {
    sent.push_back(target + "|" + msg.ChannelName + "|" + msg.TargetID + "|" + msg.Content);
    return Ok();
  }
  Status Start(const Context&) override { return fail_ ? Fail("no network") : Ok(); }
  Status Stop() override { return Ok(); }
  std::vector<std::string> sent;

 private:
  std::string name_;
  bool fail_;
};

TEST(ChannelAdapterManager, RoutesOnlyToRegisteredChannels) {
  ChannelAdapterManager mgr;
  ChannelMessage msg{.Content = "hi"};
  auto none = mgr.RouteToChannel({}, "feishu", "u1", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "channel feishu not registered");  // checked before the message

  auto adapter = std::make_shared<RecordingAdapter>("feishu");
  mgr.Register(adapter);
  mgr.Register(std::make_shared<RecordingAdapter>("broken", true));
  auto nil = mgr.RouteToChannel({}, "feishu", "u1", nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "message is nil");
  ASSERT_TRUE(mgr.RouteToChannel({}, "feishu", "u1", &msg));
  // The message held nothing but its content, so the manager filled in the channel name and target
  // id before it called the adapter.
  EXPECT_EQ(adapter->sent, (std::vector<std::string>{"u1|feishu|u1|hi"}));
  // Sorted by name, not by registration: feishu was registered first.
  EXPECT_EQ(mgr.ListAdapters(), (std::vector<std::string>{"broken", "feishu"}));
  auto started = mgr.StartAll({});
  // One adapter that cannot start fails the whole call, and the error names it. StopAll() still
  // succeeds afterwards.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "start channel broken: no network");
  EXPECT_TRUE(mgr.StopAll());
}

}  // namespace
}  // namespace tovarin::ws
