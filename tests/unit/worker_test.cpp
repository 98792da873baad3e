/*
 * Tests the local job worker: the fair pick of the next waiting job, the limits on the waiting
 * list, the mapping of engine errors to client errors, and run_worker driven by a scripted engine.
 * ScriptedRunner plays the engine. It takes its behaviour per model id from a shared Script and
 * appends run, end, abandoned and stop events to the Script's log, which the tests compare with
 * expected orders. WorkerHarness spawns run_worker with a job queue, gives each submitted job its
 * own reply queue, and collects replies per model id; dropping a job's receiver stands for its
 * client leaving. Tests move forward with settle() or by polling until() in 1 ms steps, and check
 * the log and replies only once the worker has handled the events that are ready.
 */
#include "local/worker.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/signal.hpp"
#include "support/test_support.hpp"

namespace orvel::local {

// Replies compare by kind and content in these tests.
bool operator==(const Reply& a, const Reply& b) {
    // Different alternatives never compare equal, and this check also means the std::get calls on
    // b below cannot throw bad_variant_access, since b holds the same alternative as a.
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<CompleteReply>(&a)) return x->text == std::get<CompleteReply>(b).text;
    if (auto* x = std::get_if<DeltaReply>(&a)) return x->text == std::get<DeltaReply>(b).text;
    if (auto* x = std::get_if<FailedReply>(&a)) return x->error == std::get<FailedReply>(b).error;
    return false;
}

// gtest finds this by argument-dependent lookup and uses it to print a mismatched Reply, in the
// same text write_reply produces.
void PrintTo(const Reply& r, std::ostream* os) {
    std::string out;
    write_reply(out, r);
    *os << out;
}

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

// The text the worker is expected to send in place of errors it does not pass through to clients;
// BusyAndClientErrorTexts pins its length at 62.
const std::string k_generic = "Local generation failed. No data was sent to a cloud provider.";
// Used as the failed-start error; outside a failed start it is one of the errors replaced by
// k_generic.
const std::string k_engine_exit = "The local inference engine stopped while loading the model.";

// Lets every handler that is ready now, and the chains they start, run.
awaitable<void> settle() {
    return test::settle(300);
}

// Waits on a steady timer on the current coroutine's executor; until() polls with it and
// Behaviour::takes uses it to make a job slow.
awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_awaitable);
}

// How the scripted engine treats a job, chosen by the job's model id.
struct Behaviour {
    bool wait_gate = false;  // runs until the test opens the gate
    bool hang = false;       // runs until abandoned
    // If set, the job sleeps this long after any gate or hang wait, before sending deltas.
    std::optional<milliseconds> takes;
    // Passed to the delta callback in this order, each as its own DeltaReply, before the job
    // returns.
    std::vector<std::string> deltas;
    // If set, the job returns this error instead of a CompleteReply; the deltas are still sent
    // first.
    std::optional<AiError> error;
    bool start_fails = false;  // sets the engine's start-failure flag with the error
};

// What the tests see of the scripted engine: a log of events in order, and its knobs.
struct Script {
    // Both signals are bound to the test's executor, so their waiters resume on the same
    // io_context as the worker.
    explicit Script(const asio::any_io_executor& ex) : gate_signal(ex), engine_signal(ex) {}
    // Looked up with operator[], so a model with no entry gets a default Behaviour and completes
    // at once with a CompleteReply holding its model id.
    std::map<std::string, Behaviour> behaviours;
    std::vector<std::string> log;  // "run:<model>", "end:<model>", "abandoned:<model>", "stop"
    // Set by a failing job whose Behaviour has start_fails, and cleared whenever a job returns a
    // CompleteReply.
    bool start_failed = false;
    // Stays true once opened, so every later wait_gate job passes straight through.
    bool gate_open = false;
    orvel::Signal gate_signal;
    bool engine_gone = false;  // the engine ended by itself; stop() clears it
    orvel::Signal engine_signal;
    // Called from ScriptedRunner::stop just after "stop" is logged, so a test can act while the
    // worker is stopping the engine.
    std::function<void()> on_stop;

    void open_gate() {
        gate_open = true;
        // The flag is set before notifying, so woken waiters see it when they recheck their
        // predicate.
        gate_signal.notify();
    }
    void end_engine() {
        engine_gone = true;
        engine_signal.notify();
    }
    // Model ids of started jobs in start order; for example a log of run:a, end:a, stop, run:b
    // gives a, b.
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        for (const auto& e : log)
            if (e.starts_with("run:")) out.push_back(e.substr(4));
        return out;
    }
};

class ScriptedRunner final : public JobRunner {
  public:
    explicit ScriptedRunner(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    // Logs run:<model> before any wait, so runs() counts a job as started even if it is later
    // abandoned.
    awaitable<Result<Reply>> run_job(std::string model, JobKind kind,
                                     const DeltaCallback& on_delta) override {
        (void)kind;
        // A local shared_ptr keeps the Script alive for as long as this coroutine frame lives,
        // whatever happens to the runner.
        auto script = m_script;
        script->log.push_back("run:" + model);
        // Logs how the call ended: returned, or unwound because it was abandoned.
        struct Guard {
            Script& script;
            std::string model;
            bool returned = false;
            // The destructor also runs when the frame is destroyed at a suspension point, which is
            // how an abandoned job appears in the log.
            ~Guard() { script.log.push_back((returned ? "end:" : "abandoned:") + model); }
        } guard{*script, model};
        // Copied rather than referenced, so a test changing behaviours while this job waits does
        // not affect it.
        const Behaviour how = script->behaviours[model];
        if (how.wait_gate) {
            // Passes straight through once gate_open is true; otherwise waits on gate_signal,
            // which open_gate notifies.
            co_await script->gate_signal.wait_until([&] { return script->gate_open; });
        }
        if (how.hang) {
            // A deadline of time_point::max never arrives, so only cancellation or destruction of
            // this coroutine ends the wait.
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
            co_await forever.async_wait(use_awaitable);
        }
        if (how.takes) co_await sleep_for(*how.takes);
        // A cancelled coroutine throws at its next wait, as real engine code does.
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        // Deltas go out through the worker's callback before the terminal reply is returned, the
        // order DeltasReachTheClientBeforeTheTerminalReply checks.
        for (const auto& piece : how.deltas)
            on_delta(piece);
        // Marked before the error branch, so a failed job still logs end:, not abandoned:.
        guard.returned = true;
        if (how.error) {
            // Only a failure with start_fails raises the flag; any other failure leaves it as it
            // was, which FailedEngineStart relies on for the check job.
            if (how.start_fails) script->start_failed = true;
            co_return fail(*how.error);
        }
        script->start_failed = false;  // this "start" reached readiness
        co_return CompleteReply{model};
    }
    awaitable<void> stop() override {
        m_script->log.push_back("stop");
        // Clearing engine_gone makes engine_ended wait again, so each end of the engine needs its
        // own end_engine call.
        m_script->engine_gone = false;
        // on_stop runs before the settle below, so a job it submits is already queued while stop
        // is still pending.
        if (m_script->on_stop) m_script->on_stop();
        // Gives ready handlers, such as the worker taking a job queued by on_stop, a chance to run
        // before stop completes.
        co_await settle();
    }
    // Reflects the last job that set or cleared the Script's flag; the failed-start test shows the
    // worker passing errors through unchanged while it is set.
    bool start_failed() const override { return m_script->start_failed; }
    // Completes once end_engine has set engine_gone;
    // AnEngineEndingWhileIdleIsStoppedAndTheWorkerWaitsOn expects the worker to notice this while
    // idle and stop the engine.
    awaitable<void> engine_ended() override {
        auto script = m_script;
        co_await script->engine_signal.wait_until([&] { return script->engine_gone; });
    }

  private:
    std::shared_ptr<Script> m_script;
};

// The replies one job's client receives, gathered as they come.
struct ClientSide {
    // Held by pointer so leave() can drop the receiver by resetting it; a null pointer means the
    // client has gone.
    std::shared_ptr<Receiver<Reply>> replies;
    // Replies already drained from the receiver, kept so that repeated calls to replies() return
    // the full history.
    std::vector<Reply> got;
};

// A worker on a job queue, with helpers to submit jobs and collect replies.
class WorkerHarness {
  public:
    // m_ex is declared before script, so it is initialised first and the Script's signals are
    // built with a valid executor.
    WorkerHarness(asio::io_context& io, WorkerLimits limits)
        : m_ex(io.get_executor()), script(std::make_shared<Script>(m_ex)) {
        // The receiving end goes to run_worker and the sending end is kept in jobs, whose reset
        // closes the queue.
        auto [tx, rx] = make_queue<JobItem>(m_ex, k_job_queue_capacity);
        jobs.emplace(std::move(tx));
        asio::co_spawn(m_ex,
                       run_worker(std::make_unique<ScriptedRunner>(script), limits, std::move(rx)),
                       [this](std::exception_ptr e) {
                           // The worker must end without an exception; ended is what finish() and
                           // the idle tests poll.
                           EXPECT_EQ(e, nullptr);
                           ended = true;
                       });
    }

    // Puts a job on the job queue; its replies are gathered under `model` (one job per id).
    Receiver<Reply>& submit(const std::string& client, const std::string& model) {
        // Each job gets its own reply queue: the worker gets the sender inside the Job and the
        // harness keeps the receiver.
        auto [tx, rx] = make_queue<Reply>(m_ex);
        Job job{model, GenerateJob{}, std::move(tx)};
        // try_send does not wait, so a full or closed job queue fails the test here at once.
        EXPECT_TRUE(jobs->try_send(JobItem{client, std::move(job)}));
        // Submitting a second job under the same model id replaces the earlier receiver, which the
        // worker would see as that earlier client leaving.
        auto& slot = clients[model];
        slot.replies = std::make_shared<Receiver<Reply>>(std::move(rx));
        return *slot.replies;
    }

    // Everything delivered so far to the job of `model`.
    std::vector<Reply>& replies(const std::string& model) {
        auto& c = clients[model];
        // Drains without waiting; after leave() the receiver is null and only replies gathered
        // before are returned.
        while (c.replies) {
            auto r = c.replies->try_receive();
            if (!r) break;
            c.got.push_back(std::move(*r));
        }
        return c.got;
    }

    // The client of `model` goes away.
    void leave(const std::string& model) { clients.at(model).replies.reset(); }

    // Polls every 1 ms rather than waiting on an event, so the condition may read any state the
    // test can see.
    awaitable<void> until(const std::function<bool()>& done) {
        while (!done())
            co_await sleep_for(milliseconds(1));
    }

    // Closes the job queue and waits for the worker to end, as it does once idle.
    awaitable<void> finish() {
        // Dropping the sender closes the job queue; the worker then stops the engine and ends, as
        // the final stop in several logs shows.
        jobs.reset();
        co_await until([this] { return ended; });
    }

    asio::any_io_executor m_ex;
    std::shared_ptr<Script> script;
    std::optional<JobSender> jobs;
    std::map<std::string, ClientSide> clients;
    bool ended = false;
};

// The first field is the idle time and the second the per-job limit, as the idle and job-limit
// tests show; an hour each keeps both from firing in tests that do not target them.
const WorkerLimits k_long{std::chrono::hours(1), std::chrono::hours(1)};

Reply complete(const std::string& text) {
    return CompleteReply{text};
}
Reply failed(AiError e) {
    return FailedReply{std::move(e)};
}

// ---- the fair pick and the limits, on the waiting list alone ----

JobItem item(asio::io_context& io, const std::string& client, const std::string& model,
             std::optional<Receiver<Reply>>* keep = nullptr) {
    // With keep, the receiver is stored so the job's client counts as present; without it the
    // receiver is dropped at once and the client has already gone.
    auto [tx, rx] = make_queue<Reply>(io.get_executor());
    if (keep) keep->emplace(std::move(rx));
    return {client, Job{model, GenerateJob{}, std::move(tx)}};
}

struct PickCase {
    std::string last_client;
    std::vector<std::pair<std::string, std::string>> waiting;  // client, model
    std::vector<std::string> expected;                         // models in run order
};

class FairPick : public ::testing::TestWithParam<PickCase> {};

// next_job is called with the previous pick's client until it returns nothing; each pick is
// expected to be the oldest job of a client other than last, or the oldest job of all if every
// waiting job belongs to last.
TEST_P(FairPick, RunsTheOldestJobOfAnotherClientFirst) {
    asio::io_context io;
    const PickCase& c = GetParam();
    // All receivers stay alive for the whole test, so no waiting job looks abandoned.
    std::vector<std::optional<Receiver<Reply>>> keep(c.waiting.size());
    WaitingList queue;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
        queue.push_back(item(io, c.waiting[i].first, c.waiting[i].second, &keep[i]));
    }
    std::string last = c.last_client;
    std::vector<std::string> order;
    while (auto next = next_job(queue, last)) {
        last = next->first;
        order.push_back(next->second.model);
    }
    EXPECT_EQ(order, c.expected);
}

// In the second case last is A, so b1 goes first; then a1 avoids B, c1 avoids A, and a2 is left.
// An empty last client matches no job, so the oldest job, a1, runs first.
INSTANTIATE_TEST_SUITE_P(
    Cases, FairPick,
    ::testing::Values(PickCase{"A", {{"A", "a1"}, {"A", "a2"}, {"B", "b1"}}, {"b1", "a1", "a2"}},
                      PickCase{"A",
                               {{"A", "a1"}, {"B", "b1"}, {"A", "a2"}, {"C", "c1"}},
                               {"b1", "a1", "c1", "a2"}},
                      PickCase{"X", {{"X", "x1"}, {"X", "x2"}, {"X", "x3"}}, {"x1", "x2", "x3"}},
                      PickCase{"", {{"A", "a1"}, {"A", "a2"}, {"B", "b1"}}, {"a1", "b1", "a2"}},
                      // Client ids compare byte for byte.
                      PickCase{"a", {{"a", "1"}, {"A", "2"}}, {"2", "1"}}, PickCase{"A", {}, {}}));

// Expects at most two waiting jobs per client and eight in all, with a refused job's client
// getting failed(busy()) on its own reply queue at once.
TEST(WaitingList, EnqueueRefusesANinthJobAndAThirdOfOneClient) {
    asio::io_context io;
    WaitingList queue;
    std::vector<std::optional<Receiver<Reply>>> keep(11);
    enqueue(queue, item(io, "A", "a1", &keep[0]));
    enqueue(queue, item(io, "A", "a2", &keep[1]));
    enqueue(queue, item(io, "A", "a3", &keep[2]));  // third of A
    EXPECT_EQ(queue.size(), 2u);
    ASSERT_EQ(keep[2]->size(), 1u);
    EXPECT_EQ(*keep[2]->try_receive(), failed(busy()));
    // Six clients C3 to C8 fill the list to eight, each within its per-client limit.
    for (int i = 3; i < 9; ++i)
        enqueue(queue, item(io, "C" + std::to_string(i), "m", &keep[i]));
    EXPECT_EQ(queue.size(), 8u);
    enqueue(queue, item(io, "D", "ninth", &keep[9]));
    EXPECT_EQ(queue.size(), 8u);
    EXPECT_EQ(*keep[9]->try_receive(), failed(busy()));
    // A job whose client has gone no longer counts: it is pruned and the new one fits.
    keep[0].reset();
    enqueue(queue, item(io, "A", "a4", &keep[10]));
    EXPECT_EQ(queue.size(), 8u);
    // The accepted job's client received no busy reply.
    EXPECT_EQ(keep[10]->size(), 0u);
    EXPECT_EQ(queue.front().second.model, "a2");
    EXPECT_EQ(queue.back().second.model, "a4");
}

TEST(WaitingList, BusyAndClientErrorTexts) {
    EXPECT_EQ(busy(), AiError::backend_unavailable(
                          "The local AI queue is full. Try again after the current tasks finish."));
    // Both lengths are pinned, so any edit to either text fails here.
    EXPECT_EQ(busy().text().size(), 69u);
    EXPECT_EQ(k_generic.size(), 62u);
    // The second argument acts like the engine's start-failure flag in the worker tests: with it
    // set, every error passes through; without it, only the errors in kept do.
    const std::vector<AiError> kept = {AiError::empty_response(),
                                       AiError::model_unavailable("x: repair"),
                                       AiError::timed_out(), AiError::truncated(5)};
    const std::vector<AiError> replaced = {AiError::http(500, "b"),
                                           AiError::invalid_json("t"),
                                           AiError::missing_api_key(),
                                           AiError::stream_error("s"),
                                           AiError::bad_url(),
                                           AiError::parse(),
                                           AiError::api("a"),
                                           AiError::unreachable("s", "u", "d"),
                                           AiError::no_transcript(),
                                           AiError::language_unsupported(),
                                           AiError::backend_unavailable(k_engine_exit),
                                           AiError::io("i")};
    EXPECT_EQ(kept.size() + replaced.size(), 16u);
    for (const auto& e : kept) {
        EXPECT_EQ(client_error(e, false), e);
        EXPECT_EQ(client_error(e, true), e);
    }
    for (const auto& e : replaced) {
        // Streaming the message names the failing error in the test output.
        EXPECT_EQ(client_error(e, false), AiError::backend_unavailable(k_generic)) << e.message();
        EXPECT_EQ(client_error(e, true), e);
    }
}

// ---- the worker with a scripted engine ----

TEST(Worker, RunsWaitingJobsInFairOrderWhileTheFirstRuns) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    w.script->behaviours["gate"].wait_gate = true;
    test::run_async(io, [&]() -> awaitable<void> {
        // The gate job starts at once and blocks, so the next four jobs all wait and the fair pick
        // decides their order.
        w.submit("A", "gate");
        co_await settle();
        for (auto [client, model] : std::vector<std::pair<std::string, std::string>>{
                 {"A", "a1"}, {"B", "b1"}, {"A", "a2"}, {"C", "c1"}}) {
            w.submit(client, model);
        }
        co_await settle();
        // The running job is not restarted by the arrivals.
        EXPECT_THAT(w.script->log, ElementsAre("run:gate"));
        w.script->open_gate();
        co_await w.until([&] { return w.script->runs().size() == 5 && !w.replies("a2").empty(); });
        // The last client after gate is A, so b1 runs, then a1 avoids B, c1 avoids A and a2 is
        // left: the same order as the second FairPick case.
        EXPECT_THAT(w.script->runs(), ElementsAre("gate", "b1", "a1", "c1", "a2"));
        for (const char* m : {"gate", "a1", "b1", "a2", "c1"}) {
            EXPECT_THAT(w.replies(m), ElementsAre(complete(m)));
        }
        // Successful jobs keep the engine running.
        EXPECT_EQ(std::count(w.script->log.begin(), w.script->log.end(), "stop"), 0);
        // Closing the job queue ends the worker, which stops the engine as its last step.
        w.jobs.reset();
        co_await w.until([&] { return w.ended; });
        EXPECT_EQ(w.script->log.back(), "stop");
    }());
}

TEST(Worker, RefusesANinthWaitingJobAndAThirdOfOneClientWhileOneRuns) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    w.script->behaviours["gate"].wait_gate = true;
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("A", "gate");
        co_await settle();
        w.submit("A", "a1");
        w.submit("A", "a2");
        w.submit("A", "a3");  // the running job does not count, two waiting ones do
        co_await settle();
        EXPECT_THAT(w.replies("a3"), ElementsAre(failed(busy())));
        // Six more clients bring the waiting list to eight: a1, a2 and c0 to c5.
        for (int i = 0; i < 6; ++i)
            w.submit("C" + std::to_string(i), "c" + std::to_string(i));
        co_await settle();
        w.submit("D", "ninth");
        co_await settle();
        EXPECT_THAT(w.replies("ninth"), ElementsAre(failed(busy())));
        w.script->open_gate();
        // Nine runs in all: gate, a1, a2 and the six C jobs; a3 and ninth never run.
        co_await w.until([&] { return w.script->runs().size() == 9; });
        co_await settle();
        EXPECT_THAT(w.replies("a1"), ElementsAre(complete("a1")));
        EXPECT_THAT(w.replies("c5"), ElementsAre(complete("c5")));
        co_await w.finish();
    }());
}

TEST(Worker, ClientLeavingAbandonsTheRunningJobAndKeepsItAsLastClient) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    w.script->behaviours["hang"].hang = true;
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("X", "hang");
        co_await settle();
        w.submit("X", "x2");
        w.submit("Y", "y1");
        co_await settle();
        // The worker abandons the hanging job and stops the engine; X stays the last client, so
        // Y's job runs before x2.
        w.leave("hang");
        co_await w.until([&] { return w.script->runs().size() == 3; });
        co_await settle();
        EXPECT_THAT(w.script->log, ElementsAre("run:hang", "abandoned:hang", "stop", "run:y1",
                                               "end:y1", "run:x2", "end:x2"));
        EXPECT_THAT(w.replies("y1"), ElementsAre(complete("y1")));
        co_await w.finish();
    }());
}

TEST(Worker, JobsWhoseClientLeftWhileWaitingAreSkippedWithoutChangingLastClient) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    w.script->behaviours["gate"].wait_gate = true;
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("A", "gate");
        co_await settle();
        w.submit("B", "b1");
        w.submit("A", "a1");
        w.submit("C", "c1");
        co_await settle();
        // b1's receiver is dropped while it waits, so the worker skips that job without running
        // it.
        w.leave("b1");
        w.script->open_gate();
        co_await w.until([&] { return w.script->runs().size() == 3; });
        // After A's job: B's is dropped, and the pick still avoids A.
        EXPECT_THAT(w.script->runs(), ElementsAre("gate", "c1", "a1"));
        co_await w.finish();
    }());
}

TEST(Worker, JobLimitAbandonsTheJobStopsTheEngineAndRepliesTimedOut) {
    asio::io_context io;
    // The 50 ms job limit ends the hanging job, while the hour-long idle time keeps the worker
    // alive.
    WorkerHarness w(io, {std::chrono::hours(1), milliseconds(50)});
    w.script->behaviours["hang"].hang = true;
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("A", "hang");
        co_await w.until([&] { return !w.replies("hang").empty(); });
        EXPECT_THAT(w.replies("hang"), ElementsAre(failed(AiError::timed_out())));
        // Checked as soon as the reply arrives, so the engine had already been stopped when the
        // timed-out reply was sent.
        EXPECT_THAT(w.script->log, ElementsAre("run:hang", "abandoned:hang", "stop"));
        // The next job runs on a fresh limit.
        w.submit("A", "next");
        co_await w.until([&] { return !w.replies("next").empty(); });
        EXPECT_THAT(w.replies("next"), ElementsAre(complete("next")));
        co_await w.finish();
    }());
}

TEST(Worker, DeltasReachTheClientBeforeTheTerminalReply) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    // The empty piece is forwarded as a delta of its own, not dropped.
    w.script->behaviours["s"].deltas = {"He", "", "llo"};
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("A", "s");
        // Three deltas plus the terminal CompleteReply make four replies.
        co_await w.until([&] { return w.replies("s").size() == 4; });
        EXPECT_THAT(w.replies("s"), ElementsAre(Reply{DeltaReply{"He"}}, Reply{DeltaReply{""}},
                                                Reply{DeltaReply{"llo"}}, complete("s")));
        // Every sending end of the job's reply queue is released with the job.
        co_await settle();
        EXPECT_TRUE(w.clients.at("s").replies->is_closed());
        co_await w.finish();
    }());
}

TEST(Worker, FailedJobStopsTheEngineBeforeReplyingWithTheClientError) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    w.script->behaviours["parse"].error = AiError::parse();
    w.script->behaviours["trunc"].error = AiError::truncated(64);
    w.script->behaviours["missing"].error =
        AiError::model_unavailable("qwen3.5-2b-q4: download or repair the model in Settings");
    test::run_async(io, [&]() -> awaitable<void> {
        // Each job is awaited before the next is submitted, so each failure is handled alone and
        // the log keeps a fixed order.
        for (const char* m : {"parse", "trunc", "missing"}) {
            w.submit("A", m);
            co_await w.until([&] { return !w.replies(m).empty(); });
        }
        // parse is replaced by the generic text, while truncated and model_unavailable pass
        // through, as client_error does without the start-failure flag.
        EXPECT_THAT(w.replies("parse"),
                    ElementsAre(failed(AiError::backend_unavailable(k_generic))));
        EXPECT_THAT(w.replies("trunc"), ElementsAre(failed(AiError::truncated(64))));
        EXPECT_THAT(w.replies("missing"),
                    ElementsAre(failed(AiError::model_unavailable(
                        "qwen3.5-2b-q4: download or repair the model in Settings"))));
        // Each failure logs end before stop, and the stop comes before the next run, so the engine
        // is stopped after every failed job.
        EXPECT_THAT(w.script->log,
                    ElementsAre("run:parse", "end:parse", "stop", "run:trunc", "end:trunc", "stop",
                                "run:missing", "end:missing", "stop"));
        co_await w.finish();
    }());
}

TEST(Worker, FailedEngineStartKeepsItsErrorAndFailsEveryWaitingJobAsBusy) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    // start fails once the gate opens, setting the start-failure flag, while B and C wait behind
    // it.
    auto& start = w.script->behaviours["start"];
    start.wait_gate = true;
    start.error = AiError::backend_unavailable(k_engine_exit);
    start.start_fails = true;
    w.script->behaviours["check"].error = AiError::io("read failed (os error 5)");
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("A", "start");
        co_await settle();
        w.submit("B", "b1");
        w.submit("C", "c1");
        co_await settle();
        w.script->open_gate();
        co_await w.until([&] { return !w.replies("c1").empty(); });
        EXPECT_THAT(w.replies("start"),
                    ElementsAre(failed(AiError::backend_unavailable(k_engine_exit))));
        EXPECT_THAT(w.replies("b1"), ElementsAre(failed(busy())));
        EXPECT_THAT(w.replies("c1"), ElementsAre(failed(busy())));
        // The waiting jobs were failed as busy without running, so only start ever ran.
        EXPECT_THAT(w.script->runs(), ElementsAre("start"));
        // While the flag stays set, a later failure keeps its own error too.
        w.submit("B", "check");
        co_await w.until([&] { return !w.replies("check").empty(); });
        // io is one of the errors normally replaced, yet with the flag still set it reaches the
        // client unchanged.
        EXPECT_THAT(w.replies("check"),
                    ElementsAre(failed(AiError::io("read failed (os error 5)"))));
        // Later jobs are accepted and run again; a start that reaches readiness clears the flag.
        w.submit("C", "later");
        co_await w.until([&] { return !w.replies("later").empty(); });
        EXPECT_THAT(w.replies("later"), ElementsAre(complete("later")));
        // later returned a CompleteReply, which cleared the script's flag.
        EXPECT_FALSE(w.script->start_failed);
        co_await w.finish();
    }());
}

TEST(Worker, AnEngineEndingWhileIdleIsStoppedAndTheWorkerWaitsOn) {
    asio::io_context io;
    WorkerHarness w(io, k_long);
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("A", "a1");
        co_await w.until([&] { return !w.replies("a1").empty(); });
        co_await settle();
        EXPECT_THAT(w.script->log, ElementsAre("run:a1", "end:a1"));
        // The engine ends by itself while the worker is idle; the worker stops it but keeps
        // waiting for jobs.
        w.script->end_engine();
        // Polled until the stop appears as the third log entry.
        co_await w.until([&] { return w.script->log.size() == 3; });
        co_await settle();
        EXPECT_THAT(w.script->log, ElementsAre("run:a1", "end:a1", "stop"));
        EXPECT_FALSE(w.ended);
        w.submit("B", "b1");
        co_await w.until([&] { return !w.replies("b1").empty(); });
        EXPECT_THAT(w.replies("b1"), ElementsAre(complete("b1")));
        co_await w.finish();
        EXPECT_THAT(w.script->log,
                    ElementsAre("run:a1", "end:a1", "stop", "run:b1", "end:b1", "stop"));
    }());
}

TEST(Worker, EndsAfterItsIdleTimeStoppingTheEngine) {
    asio::io_context io;
    // With a 30 ms idle time and no jobs, the worker stops the engine and ends without running
    // anything.
    WorkerHarness w(io, {milliseconds(30), std::chrono::hours(1)});
    test::run_async(io, [&]() -> awaitable<void> {
        co_await w.until([&] { return w.ended; });
        EXPECT_THAT(w.script->log, ElementsAre("stop"));
        // Nothing takes jobs any more.
        EXPECT_EQ(w.jobs->try_send(item(io, "A", "late")), std::unexpected(SendError::Closed));
    }());
}

TEST(Worker, IdleTimeIsCountedAfreshAfterEachJob) {
    asio::io_context io;
    // The job runs longer than the idle time: a count kept from the start would end the
    // worker as soon as the job is done.
    WorkerHarness w(io, {milliseconds(200), std::chrono::hours(1)});
    // The job takes 300 ms against a 200 ms idle time; the worker must still be running right
    // after the reply, and end only after a full idle period after the job.
    w.script->behaviours["slow"].takes = milliseconds(300);
    test::run_async(io, [&]() -> awaitable<void> {
        w.submit("A", "slow");
        co_await w.until([&] { return !w.replies("slow").empty(); });
        co_await settle();
        EXPECT_FALSE(w.ended);
        EXPECT_THAT(w.script->log, ElementsAre("run:slow", "end:slow"));
        co_await w.until([&] { return w.ended; });
        EXPECT_THAT(w.script->log, ElementsAre("run:slow", "end:slow", "stop"));
    }());
}

TEST(Worker, AJobArrivingWhileTheIdleStopRunsIsRun) {
    asio::io_context io;
    WorkerHarness w(io, {milliseconds(20), std::chrono::hours(1)});
    test::run_async(io, [&]() -> awaitable<void> {
        // on_stop clears itself first, so only the first stop submits a job; the worker runs late
        // and stops again after another idle period.
        w.script->on_stop = [&] {
            w.script->on_stop = nullptr;
            w.submit("A", "late");
        };
        co_await w.until([&] { return !w.replies("late").empty(); });
        EXPECT_THAT(w.replies("late"), ElementsAre(complete("late")));
        EXPECT_FALSE(w.ended);
        co_await w.until([&] { return w.ended; });
        EXPECT_THAT(w.script->log, ElementsAre("stop", "run:late", "end:late", "stop"));
    }());
}

TEST(Worker, AJobWhoseClientLeftStillEndsTheIdleWaitAndRestartsIt) {
    asio::io_context io;
    WorkerHarness w(io, {milliseconds(100), std::chrono::hours(1)});
    test::run_async(io, [&]() -> awaitable<void> {
        // The client leaves before the worker handles the job; the job is skipped without running,
        // so the log holds only the final idle stop.
        w.submit("A", "gone");
        w.leave("gone");
        co_await w.until([&] { return w.ended; });
        EXPECT_THAT(w.script->log, ElementsAre("stop"));
    }());
}

}  // namespace
}  // namespace orvel::local
