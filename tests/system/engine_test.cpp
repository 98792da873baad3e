// End to end: the fixture program as a process, its real engine-owner mode, and the fake
// llama-server as the engine. Each case has its own data root, TMPDIR and runtime.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "fake_llama_server/vectors.hpp"
#include "support/tracer.hpp"
#include "system/engine_harness.hpp"

namespace orvel::engine_test {
namespace {

constexpr const char* k_engine_build_id =
    "llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal";
constexpr const char* k_chat_model = "qwen3.5-4b-q4";
constexpr const char* k_other_model = "qwen3.5-2b-q4";
const std::string k_instruction =
    "\nReturn JSON matching this schema, including every required field. Use null for unknown "
    "values where allowed. Do not invent missing facts.\n";

json failed(json error) {
    return {{"type", "failed"}, {"error", std::move(error)}};
}
json complete(const std::string& text) {
    return {{"type", "complete"}, {"text", text}};
}

bool is_lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The processes of one engine start the fake recorded.
struct EngineProcesses {
    explicit EngineProcesses(const json& start) : engine(start["pid"]), owner(start["ppid"]) {}
    pid_t engine;
    pid_t owner;
};

void expect_gone(const EngineProcesses& processes, std::chrono::milliseconds limit = 10s) {
    const auto [engine, owner] = processes;
    EXPECT_TRUE(eventually([&] { return !alive(engine) && !alive(owner); }, limit))
        << "engine " << engine << " or owner " << owner << " still runs";
}
void expect_gone(const json& start) {
    expect_gone(EngineProcesses(start));
}

// The processes of the one engine started so far; nothing (and a failure) for any other count.
std::optional<EngineProcesses> only_engine(const Runtime& rt) {
    auto starts = rt.fake.starts();
    if (starts.size() != 1) {
        ADD_FAILURE() << starts.size() << " engines started, not 1";
        return std::nullopt;
    }
    return EngineProcesses(starts[0]);
}

// Serves one whole chat job; the processes of the one engine started for it.
std::optional<EngineProcesses> engine_of_one_job(Runtime& rt) {
    const json reply = rt.ask_one(rt.generate(k_chat_model, chat_request("Hi")));
    if (reply != complete("Hello, world!")) {
        ADD_FAILURE() << "the job was answered " << reply.dump();
        return std::nullopt;
    }
    return only_engine(rt);
}

// The test process as a launcher that adopts orphans, as session managers do, for as long as it
// lives. It keeps the owner's process group from being orphaned when the runtime dies, so no
// hang-up (nor the SIGCONT that comes with it) reaches a stopped owner.
class AdoptingLauncher {
  public:
    AdoptingLauncher() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~AdoptingLauncher() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptingLauncher(const AdoptingLauncher&) = delete;
    AdoptingLauncher& operator=(const AdoptingLauncher&) = delete;
};

struct RuntimeDeath {
    bool owner_stopped = false;
    bool adopting_launcher = false;
    bool engine_without_death_signal = false;  // as after a privileged exec
    bool engine_traced = false;                // held by a tracer, as by a debugger left attached
    std::chrono::milliseconds limit = 2s;      // for owner and engine to be gone
};

// Serves one job, has its engine traced and its owner stopped when asked, and SIGKILLs the
// runtime: owner and engine must be gone within the limit (a traced engine may be left as a
// zombie that its tracer holds).
void expect_killed_runtime_leaves_no_engine(const RuntimeDeath& death) {
    std::optional<AdoptingLauncher> launcher;
    if (death.adopting_launcher) launcher.emplace();
    test::TempDir dir;
    Runtime rt(dir.path());
    if (death.engine_without_death_signal)
        rt.fake.script(k_chat_model, {{"clear_parent_death_signal", true}});
    auto processes = engine_of_one_job(rt);
    ASSERT_TRUE(processes);
    const auto [engine, owner] = *processes;
    ASSERT_TRUE(alive(engine));
    std::optional<test::Tracer> tracer;
    if (death.engine_traced) {
        tracer.emplace(engine, 10s);
        ASSERT_EQ(tracer->error(), 0) << "tracing needs CAP_SYS_PTRACE or a ptrace_scope of 0";
    }
    if (death.owner_stopped) {
        ASSERT_EQ(::kill(owner, SIGSTOP), 0);
        ASSERT_TRUE(eventually([&] { return process_state(owner) == 'T'; }, 5s));
    }
    rt.kill_hard();
    expect_gone(*processes, death.limit);
    // Handed to this process when it adopts orphans: collect them.
    if (launcher) {
        for (pid_t adopted : {owner, engine})
            ::waitpid(adopted, nullptr, WNOHANG);
    }
}

// Sends a streamed job whose engine takes 20 s to answer in full, on `c`; succeeds once its
// first delta has arrived, so the engine is mid-stream.
testing::AssertionResult begin_long_stream(Runtime& rt, Connection& c) {
    rt.fake.script(k_chat_model, {{"pieces", {"tick "}}, {"repeat", 400}, {"piece_delay_ms", 50}});
    c.send(rt.generate(k_chat_model, chat_request("Go"), nullptr, true));
    auto first = c.read(20s);
    if (!first) return testing::AssertionFailure() << "no reply to the streamed job";
    if ((*first)["type"] != "delta") return testing::AssertionFailure() << first->dump();
    return testing::AssertionSuccess();
}

// With the engine's script cleared, the next job on `model` starts a second engine and completes.
void expect_next_job_starts_a_new_engine(Runtime& rt, const std::string& model = k_chat_model) {
    rt.fake.clear(model);
    EXPECT_EQ(rt.ask_one(rt.generate(model, chat_request("Again"))), complete("Hello, world!"));
    EXPECT_EQ(rt.fake.starts().size(), 2u);
}

TEST(EngineEndToEnd, PingThenStreamedGenerateRelaysEveryPiece) {
    test::TempDir dir;
    Runtime rt(dir.path());
    EXPECT_EQ(rt.ask_one(rt.envelope({{"type", "ping"}})),
              json({{"type", "ready"}, {"version", k_version}, {"engine", k_engine_build_id}}));
    EXPECT_TRUE(rt.fake.starts().empty()) << "a ping starts no engine";

    const std::vector<std::string> pieces = {"Hel", "lo", ", wor", "ld", "!", " \xC3\xA9t\xC3\xA9"};
    rt.fake.script(k_chat_model, {{"pieces", pieces}});
    auto replies = rt.ask(rt.generate(k_chat_model, chat_request("Hi"), nullptr, true));
    Streamed s = collect(replies);
    EXPECT_EQ(s.deltas, pieces);
    ASSERT_TRUE(s.complete.has_value()) << s.last.dump();
    EXPECT_EQ(*s.complete, "Hello, world! \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(replies.back()["type"], "complete");

    // The chat client of an engine start: the catalogue id, the local-engine switches and the
    // sampling settings as 32-bit values.
    auto requests = rt.fake.requests_to("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = requests[0]["body"];
    EXPECT_NE(body.find(R"("model":"qwen3.5-4b-q4")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("temperature":0.20000000298023224)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("top_p":0.8999999761581421)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("cache_prompt":false)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("stream":true)"), std::string::npos) << body;
}

TEST(EngineEndToEnd, StreamedGenerateWithSchemaAppendsItAndPassesTheTextOn) {
    test::TempDir dir;
    Runtime rt(dir.path());
    const json schema = {
        {"type", "object"}, {"required", {"title"}}, {"additionalProperties", false}};
    rt.fake.script(k_chat_model, {{"pieces", {"not ", "json"}}});
    auto s = collect(rt.ask(rt.generate(k_chat_model, chat_request("Hi"), schema, true)));
    EXPECT_EQ(s.complete, "not json") << s.last.dump();

    json body = rt.fake.last_body("/v1/chat/completions");
    EXPECT_EQ(body["messages"][0]["content"], "Be brief." + k_instruction + schema.dump());
    EXPECT_FALSE(body.contains("response_format"));
}

// Whole answers: the JSON test when a schema was sent, the emptiness test, truncation. Every
// failure reaches the client as the worker reports it.
TEST(EngineEndToEnd, WholeGenerateChecksTheAnswer) {
    test::TempDir dir;
    Runtime rt(dir.path());
    const json schema = {
        {"type", "object"},
        {"required", {"title"}},
        {"properties", {{"title", {{"type", "string"}}}, {"count", {{"minimum", 0}}}}}};
    const json generic = {{"BackendUnavailable", k_generic_failure}};
    struct Case {
        const char* name;
        json script;
        bool with_schema;
        json expected;
    };
    const std::vector<Case> cases = {
        {"json object", {{"answer", R"({"title":"x"})"}}, true, complete(R"({"title":"x"})")},
        {"json array against an object schema", {{"answer", " [1,2] "}}, true, complete("[1,2] ")},
        {"not json", {{"answer", "Sure! {\"title\":1}"}}, true, failed(generic)},
        {"empty with schema", {{"answer", ""}}, true, failed(generic)},
        {"plain text", {{"answer", "Plain text."}}, false, complete("Plain text.")},
        {"empty", {{"answer", ""}}, false, failed("EmptyResponse")},
        {"only a think block",
         {{"answer", "<think>hmm</think>  "}},
         false,
         failed("EmptyResponse")},
        {"cut at the token limit",
         {{"answer", "Cut"}, {"finish_reason", "length"}},
         false,
         failed({{"Truncated", {{"max_tokens", 37}}}})},
        {"not finished", {{"answer", "Hm"}, {"finish_reason", nullptr}}, false, failed(generic)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt.fake.script(k_chat_model, c.script);
        json reply = rt.ask_one(rt.generate(k_chat_model, chat_request("Hi", 37),
                                            c.with_schema ? schema : json(nullptr), false));
        EXPECT_EQ(reply, c.expected);

        json body = rt.fake.last_body("/v1/chat/completions");
        EXPECT_EQ(body["stream"], false);
        EXPECT_EQ(body["max_tokens"], 37);
        if (c.with_schema) {
            EXPECT_EQ(body["messages"][0]["content"], "Be brief." + k_instruction + schema.dump());
            const std::string raw = rt.fake.requests_to("/v1/chat/completions").back()["body"];
            const std::string format =
                R"("response_format":{"json_schema":{"name":"result","schema":)" + schema.dump() +
                R"(,"strict":true},"type":"json_schema"})";
            EXPECT_NE(raw.find(format), std::string::npos) << raw;
        } else {
            EXPECT_EQ(body["messages"][0]["content"], "Be brief.");
            EXPECT_FALSE(body.contains("response_format"));
        }
    }
    // Truncation of a streamed answer carries the request's limit too.
    rt.fake.script(k_chat_model, {{"pieces", {"a", "b"}}, {"finish_reason", "length"}});
    auto replies = rt.ask(rt.generate(k_chat_model, chat_request("Hi", 12), nullptr, true));
    EXPECT_EQ(replies.back(), failed({{"Truncated", {{"max_tokens", 12}}}}));
}

TEST(EngineEndToEnd, EmbedSixteenInputsInOrder) {
    test::TempDir dir;
    Runtime rt(dir.path());
    std::vector<std::string> inputs;
    for (int i = 0; i < 12; ++i)
        inputs.push_back("text number " + std::to_string(i));
    inputs.push_back(" leading space");
    inputs.push_back("trailing space ");
    inputs.push_back("  both  ");
    inputs.push_back("\xE2\x80\x9Cquoted\xE2\x80\x9D \\ \"text\"");

    json reply = rt.ask_one(rt.embed(inputs), 30s);
    ASSERT_EQ(reply["type"], "embedded") << reply.dump().substr(0, 300);
    const auto& vectors = reply["vectors"];
    ASSERT_EQ(vectors.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(inputs[i]);
        ASSERT_EQ(vectors[i].size(), 1024u);
        const auto expected = fake_llama::embedding_for(inputs[i]);
        double sum = 0;
        for (std::size_t k = 0; k < 1024; ++k) {
            double v = vectors[i][k].get<double>();
            sum += v * v;
            ASSERT_NEAR(v, expected[k], 1e-6) << "value " << k;
        }
        EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
    }

    // The request, byte for byte: inputs exactly as received, the key as Bearer credential.
    auto posts = rt.fake.requests_to("/v1/embeddings");
    ASSERT_EQ(posts.size(), 1u);
    json expected_body = {
        {"encoding_format", "float"}, {"input", inputs}, {"model", k_embedding_id}};
    EXPECT_EQ(posts[0]["body"], expected_body.dump());
    const std::string key = FakeEngine::env_value(rt.fake.starts().at(0), "LLAMA_API_KEY");
    EXPECT_EQ(posts[0]["authorization"], "Bearer " + key);

    // Each embed job uses an HTTP client of its own: no connection is reused.
    reply = rt.ask_one(rt.embed({"again"}));
    ASSERT_EQ(reply["type"], "embedded");
    posts = rt.fake.requests_to("/v1/embeddings");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0]["peer_port"], posts[1]["peer_port"]);
    EXPECT_EQ(rt.fake.starts().size(), 1u);

    // An error status from the engine is Parse inside the job, which the worker rewrites.
    rt.fake.script(k_embedding_id, {{"embed_status", 500}, {"error_body", "{}"}});
    EXPECT_EQ(rt.ask_one(rt.embed({"x"})), failed({{"BackendUnavailable", k_generic_failure}}));
}

TEST(EngineEndToEnd, EngineCommandLineAndEnvironment) {
    test::TempDir dir;
    Runtime rt(dir.path(), {"PATH=/usr/bin:/bin", "HOME=/home/nobody", "TMP=", "TEMP=/var/temp",
                            "LLAMA_API_KEY=inherited-key", "ORVEL_PRIVATE=secret"});
    ASSERT_EQ(rt.ask_one(rt.generate(k_chat_model, chat_request("Hi"))), complete("Hello, world!"));

    auto starts = rt.fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    const json& start = starts[0];
    const std::string port = FakeEngine::arg_after(start, "--port");
    const std::vector<std::string> engine_args = {"--model",
                                                  model_path(rt.root(), k_chat_model).string(),
                                                  "--host",
                                                  "127.0.0.1",
                                                  "--port",
                                                  port,
                                                  "--alias",
                                                  k_chat_model,
                                                  "--ctx-size",
                                                  "16384",
                                                  "--parallel",
                                                  "1",
                                                  "--n-gpu-layers",
                                                  "99",
                                                  "--no-webui",
                                                  "--no-agent",
                                                  "--no-ui-mcp-proxy",
                                                  "--no-slots",
                                                  "--no-warmup",
                                                  "--log-disable"};
    std::vector<std::string> argv = start["argv"];
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], rt.engine().string());
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), engine_args);

    const std::string key = FakeEngine::env_value(start, "LLAMA_API_KEY");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_TRUE(is_lower_hex(key)) << key;
    const std::vector<std::string> expected_env = {"PATH=/usr/bin:/bin", "TEMP=/var/temp",
                                                   "TMP=", "TMPDIR=" + rt.fake.tmpdir.string(),
                                                   "LLAMA_API_KEY=" + key};
    EXPECT_EQ(start["env"].get<std::vector<std::string>>(), expected_env);

    // The owner: the runtime's own executable in engine-owner mode, with the runtime's whole
    // environment and the key in place of the inherited one.
    const pid_t owner = start["ppid"];
    std::vector<std::string> owner_argv = proc_strings(owner, "cmdline");
    ASSERT_GE(owner_argv.size(), 3u);
    EXPECT_EQ(fs::canonical(owner_argv[0]), fs::canonical(test::runtime_binary()));
    std::vector<std::string> expected_owner = {"--engine-owner", rt.engine().string()};
    expected_owner.insert(expected_owner.end(), engine_args.begin(), engine_args.end());
    EXPECT_EQ(std::vector<std::string>(owner_argv.begin() + 1, owner_argv.end()), expected_owner);
    std::multiset<std::string> owner_env;
    for (auto& e : proc_strings(owner, "environ"))
        owner_env.insert(e);
    std::multiset<std::string> expected_owner_env;
    for (const auto& e : rt.env())
        if (!e.starts_with("LLAMA_API_KEY=")) expected_owner_env.insert(e);
    expected_owner_env.insert("LLAMA_API_KEY=" + key);
    EXPECT_EQ(owner_env, expected_owner_env);

    // Every request to the engine carries its key.
    for (const auto& r : rt.fake.requests())
        EXPECT_EQ(r["authorization"], "Bearer " + key);

    // The embedding model's engine: its own context size and flags, a new port and key.
    json reply = rt.ask_one(rt.embed({"one", "two"}));
    ASSERT_EQ(reply["type"], "embedded");
    starts = rt.fake.starts();
    ASSERT_EQ(starts.size(), 2u);
    argv = starts[1]["argv"].get<std::vector<std::string>>();
    const std::vector<std::string> tail = {"--ctx-size",
                                           "2048",
                                           "--parallel",
                                           "1",
                                           "--n-gpu-layers",
                                           "99",
                                           "--no-webui",
                                           "--no-agent",
                                           "--no-ui-mcp-proxy",
                                           "--no-slots",
                                           "--no-warmup",
                                           "--log-disable",
                                           "--embedding",
                                           "--pooling",
                                           "last",
                                           "--batch-size",
                                           "2048",
                                           "--ubatch-size",
                                           "2048"};
    ASSERT_GE(argv.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<long>(tail.size()), argv.end()),
              tail);
    const std::string key2 = FakeEngine::env_value(starts[1], "LLAMA_API_KEY");
    EXPECT_NE(key2, key);
    EXPECT_EQ(key2.size(), 64u);
    EXPECT_NE(FakeEngine::arg_after(starts[1], "--port"), port);

    // The keys appear in no argument, no file of the data root, no reply and no output.
    for (const auto& k : {key, key2}) {
        for (const auto& s : starts) {
            for (const auto& a : s["argv"]) {
                EXPECT_EQ(a.get<std::string>().find(k), std::string::npos);
            }
        }
        for (auto& entry : fs::recursive_directory_iterator(rt.root())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_text(entry.path()).find(k), std::string::npos) << entry.path();
            }
        }
        EXPECT_EQ(reply.dump().find(k), std::string::npos);
        EXPECT_EQ(rt.stderr_text().find(k), std::string::npos);
    }
}

TEST(EngineEndToEnd, OneEngineServesOneModelUntilAnotherIsNeeded) {
    test::TempDir dir;
    Runtime rt(dir.path());
    ASSERT_EQ(rt.ask_one(rt.generate(k_chat_model, chat_request("1"))), complete("Hello, world!"));
    // The running engine is reused without looking at its model file again.
    write_text(model_path(rt.root(), k_chat_model), "damaged");
    ASSERT_EQ(rt.ask_one(rt.generate(k_chat_model, chat_request("2"))), complete("Hello, world!"));
    auto starts = rt.fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    for (const auto& r : rt.fake.requests_to("/v1/chat/completions"))
        EXPECT_EQ(r["pid"], starts[0]["pid"]);

    // Another model: the first engine and its owner end, a new one starts on a new port and key.
    ASSERT_EQ(rt.ask_one(rt.generate(k_other_model, chat_request("3"))), complete("Hello, world!"));
    starts = rt.fake.starts();
    ASSERT_EQ(starts.size(), 2u);
    expect_gone(starts[0]);
    EXPECT_EQ(FakeEngine::arg_after(starts[1], "--alias"), k_other_model);
    EXPECT_NE(FakeEngine::arg_after(starts[1], "--port"),
              FakeEngine::arg_after(starts[0], "--port"));
    EXPECT_NE(FakeEngine::env_value(starts[1], "LLAMA_API_KEY"),
              FakeEngine::env_value(starts[0], "LLAMA_API_KEY"));

    // An engine that died is replaced by a new one for the same model.
    ::kill(starts[1]["pid"].get<pid_t>(), SIGKILL);
    expect_gone(starts[1]);
    ASSERT_EQ(rt.ask_one(rt.generate(k_other_model, chat_request("4"))), complete("Hello, world!"));
    starts = rt.fake.starts();
    ASSERT_EQ(starts.size(), 3u);

    // The damaged file is found at the next start: the repair text, and no engine runs.
    EXPECT_EQ(
        rt.ask_one(rt.generate(k_chat_model, chat_request("5"))),
        failed({{"ModelUnavailable", "qwen3.5-4b-q4: download or repair the model in Settings"}}));
    EXPECT_EQ(rt.fake.starts().size(), 3u);
    expect_gone(starts[2]);
}

TEST(EngineEndToEnd, ClientLeavingMidStreamEndsItsEngine) {
    test::TempDir dir;
    Runtime rt(dir.path());
    {
        Connection c(rt.port());
        ASSERT_TRUE(begin_long_stream(rt, c));
    }
    auto processes = only_engine(rt);
    ASSERT_TRUE(processes);
    expect_gone(*processes);
    expect_next_job_starts_a_new_engine(rt);
}

TEST(EngineEndToEnd, KilledRuntimeLeavesNoEngine) {
    expect_killed_runtime_leaves_no_engine({});
}

// An owner killed by someone else, with its engine idle after a job or in the middle of a
// stream: the engine goes with it, the runtime reaps the owner without waiting for the next job,
// serves on, and the next job starts a new engine.
TEST(EngineEndToEnd, KilledOwnerTakesItsEngineAlongAndTheNextJobStartsANewOne) {
    for (bool mid_stream : {false, true}) {
        SCOPED_TRACE(mid_stream ? "mid-stream" : "idle");
        test::TempDir dir;
        Runtime rt(dir.path());
        std::optional<Connection> streaming;
        if (mid_stream) {
            streaming.emplace(rt.port());
            ASSERT_TRUE(begin_long_stream(rt, *streaming));
        }
        auto processes = mid_stream ? only_engine(rt) : engine_of_one_job(rt);
        ASSERT_TRUE(processes);
        const auto [engine, owner] = *processes;
        ASSERT_EQ(::kill(owner, SIGKILL), 0);

        if (mid_stream) {
            auto replies = streaming->read_all(30s);
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(replies.back(), failed({{"BackendUnavailable", k_generic_failure}}));
        }
        EXPECT_TRUE(eventually([&] { return !alive(engine); }, 10s)) << "engine " << engine;
        // Reaped by the runtime: not even a zombie is left.
        const fs::path owner_entry = "/proc/" + std::to_string(owner);
        EXPECT_TRUE(eventually([&] { return !fs::exists(owner_entry); }, 10s)) << owner_entry;
        EXPECT_EQ(rt.ask_one(rt.envelope({{"type", "ping"}}))["type"], "ready");
        expect_next_job_starts_a_new_engine(rt);
    }
}

// Neither the pipe nor the runtime is left to end the engine: the kernel does, with the owner.
TEST(EngineEndToEnd, KilledOwnerThenKilledRuntimeLeaveNoProcess) {
    test::TempDir dir;
    Runtime rt(dir.path());
    auto processes = engine_of_one_job(rt);
    ASSERT_TRUE(processes);
    ASSERT_EQ(::kill(processes->owner, SIGKILL), 0);
    rt.kill_hard();
    expect_gone(*processes);
}

// An owner that cannot react to its closed pipe (stopped here) is killed after 10 s together
// with its process group, the engine included.
TEST(EngineEndToEnd, UnresponsiveOwnerIsKilledWithItsGroup) {
    test::TempDir dir;
    Runtime rt(dir.path());
    auto processes = engine_of_one_job(rt);
    ASSERT_TRUE(processes);
    const auto [engine, owner] = *processes;
    ASSERT_EQ(::kill(owner, SIGSTOP), 0);

    Connection c(rt.port());
    c.send(rt.generate(k_other_model, chat_request("Switch")));
    // The pipe is closed at once, but the stopped owner cannot kill its engine.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(alive(engine));
    auto replies = c.read_all(30s);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), complete("Hello, world!"));
    EXPECT_FALSE(alive(engine));
    EXPECT_FALSE(alive(owner));
    EXPECT_EQ(rt.fake.starts().size(), 2u);
}

// A stopped owner cannot see its pipe close: the kernel wakes it when the runtime dies, and it
// stops its engine.
TEST(EngineEndToEnd, StoppedOwnerEndsWithItsRuntimeUnderALauncherThatAdoptsOrphans) {
    expect_killed_runtime_leaves_no_engine(
        {.owner_stopped = true, .adopting_launcher = true, .limit = 1s});
}

// An engine whose exec was privileged (set-group-ID, file capabilities) has lost its
// parent-death signal, so only its owner can end it. The runtime's death wakes the owner rather
// than killing it, so the owner stops the engine, running or stopped at that moment.
TEST(EngineEndToEnd, EngineWithoutAParentDeathSignalEndsWithAKilledRuntime) {
    for (bool owner_stopped : {false, true}) {
        SCOPED_TRACE(owner_stopped ? "owner stopped" : "owner running");
        expect_killed_runtime_leaves_no_engine({.owner_stopped = owner_stopped,
                                                .adopting_launcher = true,
                                                .engine_without_death_signal = true});
    }
}

// A debugger left attached to the engine holds its end: the owner, woken by the runtime's death,
// kills the engine and goes on at once, without waiting for the tracer to let the engine go.
TEST(EngineEndToEnd, EngineHeldByATracerDoesNotKeepItsOwnerAfterAKilledRuntime) {
    expect_killed_runtime_leaves_no_engine({.engine_traced = true});
}

// A debugger left attached to the owner holds its end, and stops it at its next signal. An owner
// killed by someone else, or by the runtime after the owner limit when a switch finds it stuck in
// such a stop, has ended for the runtime all the same: the next job starts a new engine without
// waiting for the tracer to let the owner go.
TEST(EngineEndToEnd, OwnerHeldByATracerStillMakesWayForTheNextEngine) {
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "owner killed" : "model switched");
        test::TempDir dir;
        Runtime rt(dir.path());
        auto processes = engine_of_one_job(rt);
        ASSERT_TRUE(processes);
        test::Tracer tracer(processes->owner, 60s);
        ASSERT_EQ(tracer.error(), 0) << "tracing needs CAP_SYS_PTRACE or a ptrace_scope of 0";
        if (killed) {
            ASSERT_EQ(::kill(processes->owner, SIGKILL), 0);
            EXPECT_TRUE(eventually([&] { return !alive(processes->engine); }, 10s));
        }
        expect_next_job_starts_a_new_engine(rt, killed ? k_chat_model : k_other_model);
    }
}

// SIGCHLD ignored by the launcher (it survives exec) would let the kernel collect the owner
// itself. The runtime takes the signal back, so an owner killed while its engine loads is noticed
// at once, and its children do not inherit an ignored SIGCHLD or SIGXFSZ.
TEST(EngineEndToEnd, LauncherIgnoringChildSignalsChangesNothing) {
    test::TempDir dir;
    std::optional<Runtime> rt;
    {
        test::SignalDisposition ignored(SIGCHLD, SIG_IGN);
        rt.emplace(dir.path());
    }
    const char* model = "qwen3.5-9b-q4";
    rt->fake.script(model, {{"never_ready", true}});
    Connection c(rt->port());
    c.send(rt->generate(model, chat_request("Hi")));
    ASSERT_TRUE(eventually([&] { return !rt->fake.starts().empty(); }, 10s));
    const EngineProcesses processes(rt->fake.starts().at(0));
    const auto [engine, owner] = processes;
    const auto ignored = signal_mask(engine, "SigIgn");
    ASSERT_TRUE(ignored) << "engine " << engine << " is gone";
    EXPECT_EQ(*ignored & (1ULL << (SIGCHLD - 1)), 0u) << std::hex << *ignored;
    EXPECT_EQ(*ignored & (1ULL << (SIGXFSZ - 1)), 0u) << std::hex << *ignored;

    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    auto replies = c.read_all(10s);
    ASSERT_FALSE(replies.empty()) << "no reply within 10 s";
    EXPECT_EQ(replies.back(), failed({{"BackendUnavailable", k_engine_exit}}));
    expect_gone(processes);
}

TEST(EngineEndToEnd, EngineDyingWhileLoadingFailsItsJobAndTheWaitingOnes) {
    test::TempDir dir;
    Runtime rt(dir.path());
    const char* model = "qwen3.5-9b-q4";
    rt.fake.script(model, {{"never_ready", true}, {"die_after_ms", 2500}, {"exit_code", 1}});
    Connection a(rt.port());
    a.send(rt.generate(model, chat_request("A"), nullptr, false, "client-a"));
    ASSERT_TRUE(eventually([&] { return !rt.fake.starts().empty(); }, 10s));
    Connection b(rt.port());
    b.send(rt.generate(model, chat_request("B"), nullptr, true, "client-b"));
    Connection c(rt.port());
    c.send(rt.embed({"C"}, "client-c"));

    EXPECT_EQ(a.read_all(20s).back(), failed({{"BackendUnavailable", k_engine_exit}}));
    EXPECT_EQ(b.read_all(20s).back(), failed({{"BackendUnavailable", k_busy}}));
    EXPECT_EQ(c.read_all(20s).back(), failed({{"BackendUnavailable", k_busy}}));
    expect_gone(rt.fake.starts().at(0));
    expect_next_job_starts_a_new_engine(rt, model);
}

TEST(EngineEndToEnd, DamagedModelFileStartsNoEngine) {
    test::TempDir dir;
    Runtime rt(dir.path());
    auto processes = engine_of_one_job(rt);
    ASSERT_TRUE(processes);
    const fs::path file = model_path(rt.root(), k_other_model);
    write_text(file, read_text(file) + " ");
    EXPECT_EQ(
        rt.ask_one(rt.generate(k_other_model, chat_request("Hi"))),
        failed({{"ModelUnavailable", "qwen3.5-2b-q4: download or repair the model in Settings"}}));
    EXPECT_TRUE(only_engine(rt));
    expect_gone(*processes);
}

// ---- waits for a limit: the program with short limits (3 s readiness, 5 s idle) ----------

TEST(EngineEndToEndShortLimits, EngineNeverReadyTimesOutAtTheReadinessLimit) {
    test::TempDir dir;
    Runtime rt = Runtime::with_short_limits(dir.path());
    rt.fake.script(k_chat_model, {{"never_ready", true}});
    EXPECT_EQ(rt.ask_one(rt.generate(k_chat_model, chat_request("Hi")), 20s), failed("TimedOut"));
    expect_gone(rt.fake.starts().at(0));
}

TEST(EngineEndToEndShortLimits, ServerWithoutJobsEndsAtTheIdleLimit) {
    test::TempDir dir;
    Runtime rt = Runtime::with_short_limits(dir.path());
    auto status = rt.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace orvel::engine_test
