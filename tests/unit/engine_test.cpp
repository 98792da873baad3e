// The engine state in process: the pure builders, and LocalEngine against the fake llama-server.
// This binary is its own engine owner: LocalEngine starts the running executable with
// --engine-owner, which main() below hands to run_engine_owner as the real program does.

#include "local/engine.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "local/catalog.hpp"
#include "local/owner.hpp"
#include "support/json.hpp"
#include "support/proc_status.hpp"
#include "support/test_support.hpp"

namespace orvel::local {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// The compact, key-sorted JSON of a text, as the protocol keeps a request's schema.
std::string compact(const std::string& text) {
    // Parses the text and writes it back with the project's writer, so tests compare against the
    // same canonical bytes the engine receives. For example `{ "b" : 1, "a" : 2 }` becomes
    // `{"a":2,"b":1}`. Invalid JSON throws from json::parse.
    return ::orvel::json::dump(json::parse(text));
}

// The expected bytes of k_schema_instruction. It starts and ends with a line feed, so
// schema_system_text can join the system text, this instruction and the schema with nothing else
// between them.
const std::string k_instruction =
    "\nReturn JSON matching this schema, including every required field. Use null for unknown "
    "values where allowed. Do not invent missing facts.\n";

// ---- pure builders -------------------------------------------------------------------------

TEST(ResponseFormat, NoSchemaGivesNoFormat) {
    // Without a schema there is no response_format at all. GenerateJobs checks the same rule on
    // real request bodies through body.contains.
    EXPECT_FALSE(json_schema_response_format(std::nullopt).has_value());
}

TEST(ResponseFormat, WrapsTheSchemaUnchanged) {
    // Each pair holds a schema and the exact response_format text. The schema is nested unchanged
    // under json_schema, with name "result" and strict true, and keys are sorted at every level. A
    // string, an empty object and an array are accepted as well as objects. `1e2` shows a parsed
    // float written as `100.0`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"object","b":1,"a":{"d":2,"c":3}})",
         R"({"json_schema":{"name":"result","schema":{"a":{"c":3,"d":2},"b":1,"type":"object"},"strict":true},"type":"json_schema"})"},
        {R"("just text")",
         R"({"json_schema":{"name":"result","schema":"just text","strict":true},"type":"json_schema"})"},
        {R"({})",
         R"({"json_schema":{"name":"result","schema":{},"strict":true},"type":"json_schema"})"},
        {R"([1e2,0.5])",
         R"({"json_schema":{"name":"result","schema":[100.0,0.5],"strict":true},"type":"json_schema"})"},
    };
    for (const auto& [schema, expected] : cases) {
        auto format = json_schema_response_format(compact(schema));
        ASSERT_TRUE(format.has_value());
        EXPECT_EQ(*format, expected) << schema;
    }
}

TEST(SchemaSystemText, InstructionThenCompactSortedSchema) {
    // The separate length check fails if the constant changes, even when k_instruction is edited
    // to match it.
    EXPECT_EQ(k_schema_instruction.size(), 139u);
    EXPECT_EQ(k_schema_instruction, k_instruction);
    // The spaced input schema comes out compact and sorted as `{"a":null,"b":[1,2.5]}`, and it is
    // appended straight after the instruction's closing line feed.
    EXPECT_EQ(schema_system_text("Summarise.", compact(R"({ "b" : [1, 2.5], "a" : null })")),
              "Summarise." + k_instruction + R"({"a":null,"b":[1,2.5]})");
    // An empty system text gives a text that starts with the line feed.
    EXPECT_EQ(schema_system_text("", compact("\"x\"")), k_instruction + "\"x\"");
}

// Every command starts with the same eight items: the owner flag, the engine path, the model, the
// loopback host and the port. What follows depends on the alias that is passed.
TEST(EngineOwnerArgs, ChatAndEmbeddingCommands) {
    const std::vector<std::string> common = {"--engine-owner", "/opt/engine", "--model",
                                             "/data/m.gguf",   "--host",      "127.0.0.1",
                                             "--port",         "5123"};
    // A chat alias adds a 16384-token context, one slot, 99 GPU layers and a set of --no-*
    // switches, ending with --log-disable.
    auto chat = engine_owner_args("/opt/engine", "/data/m.gguf", 5123, "qwen3.5-4b-q4");
    std::vector<std::string> expected = common;
    for (const char* a : {"--alias", "qwen3.5-4b-q4", "--ctx-size", "16384", "--parallel", "1",
                          "--n-gpu-layers", "99", "--no-webui", "--no-agent", "--no-ui-mcp-proxy",
                          "--no-slots", "--no-warmup", "--log-disable"})
        expected.emplace_back(a);
    EXPECT_EQ(chat, expected);

    // An embedding alias gets the same switches with a 2048-token context. It then adds
    // --embedding, last-token pooling, and batch and micro-batch sizes of 2048, in that order.
    auto embedding =
        engine_owner_args("/opt/engine", "/data/m.gguf", 5123, "qwen3-embedding-0.6b-q8");
    expected = common;
    for (const char* a : {"--alias",
                          "qwen3-embedding-0.6b-q8",
                          "--ctx-size",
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
                          "2048"})
        expected.emplace_back(a);
    EXPECT_EQ(embedding, expected);
}

// ---- LocalEngine against the fake engine ---------------------------------------------------

std::vector<json> read_lines(const fs::path& path) {
    // Each line is one JSON value. A missing file gives an empty vector because the stream fails
    // at once. A malformed line throws.
    std::ifstream in(path);
    std::vector<json> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(json::parse(line));
    return out;
}

using test::alive;

// A data root with the fixture models, and TMPDIR pointing at the fake engine's directory.
class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_dir.path() / "root";
        for (const CatalogModel& m : k_catalog) {
            fs::create_directories(m_root / "models" / std::string(m.sha256));
            fs::copy_file(
                fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/models" / std::string(m.file),
                path_of(m.id));
        }
        m_tmp = m_dir.path() / "tmp";
        fs::create_directories(m_tmp / "fake-llama");
        ::setenv("TMPDIR", m_tmp.c_str(), 1);
        // The engine runs the fake server binary in place of a real engine, with a model store
        // rooted at m_root.
        m_engine.emplace(test::fake_llama_server_binary(), ModelStore(m_root));
    }
    void TearDown() override {
        // Stops any engine a test left running, on the same io_context, before the engine object
        // is destroyed and TMPDIR is removed.
        if (m_engine) run(m_engine->stop());
        m_engine.reset();
        ::unsetenv("TMPDIR");
    }

    fs::path path_of(std::string_view id) const {
        const CatalogModel& m = **catalog::model(id);
        return m_root / "models" / std::string(m.sha256) / std::string(m.file);
    }
    // Writes the script for one model as <id>.json, replacing any earlier one. The keys used here
    // are answer, pieces, finish_reason, exit_at_start, embed_status and error_body.
    void script(std::string_view id, const json& keys) {
        std::ofstream(m_tmp / "fake-llama" / (std::string(id) + ".json")) << keys.dump();
    }
    void clear_script(std::string_view id) {
        fs::remove(m_tmp / "fake-llama" / (std::string(id) + ".json"));
    }
    // starts.jsonl has one line per engine start, with pid (the engine) and ppid (its owner).
    // requests.jsonl records each request's target and body.
    std::vector<json> starts() const { return read_lines(m_tmp / "fake-llama" / "starts.jsonl"); }
    std::vector<json> requests() const {
        return read_lines(m_tmp / "fake-llama" / "requests.jsonl");
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // A finished run_async leaves the io_context stopped. Asio's run returns at once until
        // restart() is called, so every call restarts it first. Each run is bounded at 60s.
        m_io.restart();
        return test::run_async(m_io, std::move(task), 60s);
    }
    void run(asio::awaitable<void> task) {
        m_io.restart();
        test::run_async(m_io, std::move(task), 60s);
    }
    Result<void> ensure(std::string_view id) { return run(m_engine->ensure_model(id)); }
    // Every streamed delta is appended to pieces when pieces is non-null. GenerateJobs joins the
    // pieces and compares them with the final text.
    Result<Reply> generate(std::string_view id, GenerateJob job, std::vector<std::string>* pieces) {
        DeltaCallback on_delta = [pieces](std::string_view p) {
            if (pieces) pieces->emplace_back(p);
        };
        return run(m_engine->run_job(std::string(id), JobKind(std::move(job)), on_delta));
    }
    Result<Reply> embed(std::string_view id, std::vector<std::string> inputs) {
        DeltaCallback none = [](std::string_view) {};
        return run(m_engine->run_job(std::string(id), JobKind(EmbedJob{std::move(inputs)}), none));
    }
    // Builds a one-turn request: the system text, a user "Hi", and max_tokens 16, which reappears
    // as truncated(16). A json null schema is still stored, as the text "null", and the engine
    // must treat that as no schema.
    static GenerateJob job(std::optional<json> schema, bool stream, std::string system = "Sys") {
        GenerateJob j;
        j.request.system = std::move(system);
        j.request.turns.push_back(ChatTurn{ChatRole::User, "Hi", false});
        j.request.max_tokens = 16;
        if (schema) j.schema = ::orvel::json::dump(*schema);
        j.stream = stream;
        return j;
    }
    json last_chat_body() const {
        // Keeps the body of the last /v1/chat/completions request, parsed from its string form. It
        // returns a null json when no such request exists.
        json last;
        for (auto& r : requests())
            if (r["target"] == "/v1/chat/completions")
                last = json::parse(r["body"].get<std::string>());
        return last;
    }

    // Members are destroyed in reverse order: the engine first, then the io_context, and m_dir
    // last, which removes the files only after nothing uses them.
    test::TempDir m_dir;
    fs::path m_root;
    fs::path m_tmp;
    asio::io_context m_io;
    std::optional<LocalEngine> m_engine;
};

TEST_F(EngineFixture, StopWithoutEngineReturnsAtOnce) {
    // stop() with no engine started completes, and leaves no model, no chat client and no
    // embedding endpoint.
    run(m_engine->stop());
    EXPECT_TRUE(m_engine->model().empty());
    EXPECT_EQ(m_engine->chat_client(), nullptr);
    EXPECT_FALSE(m_engine->embedding_endpoint().has_value());
}

TEST_F(EngineFixture, ReusesTheEngineOfItsModelAndReplacesItForAnother) {
    ASSERT_TRUE(ensure("qwen3.5-4b-q4"));
    EXPECT_EQ(m_engine->model(), "qwen3.5-4b-q4");
    OpenAiCompatibleChat* first = m_engine->chat_client();
    ASSERT_NE(first, nullptr);
    const std::string key = first->api_key();
    const std::string base_url = first->base_url();
    // The key is 64 lowercase hex digits with '4' at indices 12 and 44. The URL is plain HTTP on
    // loopback at some port, under /v1.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(key[12], '4');
    EXPECT_EQ(key[44], '4');
    EXPECT_THAT(base_url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/v1"));
    EXPECT_EQ(first->model(), "qwen3.5-4b-q4");
    // A local chat client gets fixed sampling settings: temperature 0.2 and top_p 0.9.
    EXPECT_EQ(first->temperature, 0.2f);
    EXPECT_EQ(first->top_p, 0.9f);
    EXPECT_TRUE(first->is_local);
    EXPECT_FALSE(m_engine->embedding_endpoint().has_value());

    // Reused: same client, no file check (a damaged file goes unnoticed), no new start.
    std::ofstream(path_of("qwen3.5-4b-q4")) << "damaged";
    ASSERT_TRUE(ensure("qwen3.5-4b-q4"));
    EXPECT_EQ(m_engine->chat_client(), first);
    EXPECT_EQ(starts().size(), 1u);

    // Switching to another model ends both the old engine and its owner. The new start gets a
    // fresh key and a different URL.
    ASSERT_TRUE(ensure("qwen3.5-2b-q4"));
    auto all = starts();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(alive(all[0]["pid"].get<pid_t>()));
    EXPECT_FALSE(alive(all[0]["ppid"].get<pid_t>()));
    EXPECT_NE(m_engine->chat_client()->api_key(), key);
    EXPECT_NE(m_engine->chat_client()->base_url(), base_url);

    // The embedding model's endpoint, with the same key as its chat client.
    ASSERT_TRUE(ensure("qwen3-embedding-0.6b-q8"));
    ASSERT_TRUE(m_engine->embedding_endpoint().has_value());
    EXPECT_EQ(m_engine->embedding_endpoint()->url,
              m_engine->chat_client()->base_url() + "/embeddings");
    EXPECT_EQ(m_engine->embedding_endpoint()->key, m_engine->chat_client()->api_key());
}

TEST_F(EngineFixture, DeadEngineIsReplaced) {
    ASSERT_TRUE(ensure("qwen3.5-4b-q4"));
    // Kills only the engine, then waits up to 500 × 10ms = 5s for its owner to exit as well. This
    // makes the next ensure find a dead engine and start another, giving two start lines.
    const pid_t engine = starts().at(0)["pid"];
    ::kill(engine, SIGKILL);
    const pid_t owner = starts().at(0)["ppid"];
    for (int i = 0; i < 500 && alive(owner); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ensure("qwen3.5-4b-q4"));
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(EngineFixture, UnknownModelStopsTheRunningEngine) {
    ASSERT_TRUE(ensure("qwen3.5-4b-q4"));
    // "qwen3.5-4b" is not a catalogue id, so the error carries the bare id. The running engine is
    // stopped, not kept. start_failed stays false because no start was attempted.
    auto result = ensure("qwen3.5-4b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AiError::model_unavailable("qwen3.5-4b"));
    EXPECT_FALSE(alive(starts().at(0)["pid"].get<pid_t>()));
    EXPECT_TRUE(m_engine->model().empty());
    EXPECT_FALSE(m_engine->start_failed());
}

TEST_F(EngineFixture, StartFailureFlagFollowsEngineExits) {
    // The script makes the fake engine exit before it is ready. ensure reports backend_unavailable
    // with k_engine_exit_text, sets start_failed and keeps no model or client.
    script("qwen3.5-9b-q4", {{"exit_at_start", 1}});
    auto result = ensure("qwen3.5-9b-q4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AiError::backend_unavailable(std::string(k_engine_exit_text)));
    EXPECT_TRUE(m_engine->start_failed());
    EXPECT_TRUE(m_engine->model().empty());
    EXPECT_EQ(m_engine->chat_client(), nullptr);

    // A failed file check leaves the flag as it is and starts nothing.
    std::ofstream(path_of("qwen3.5-2b-q4"), std::ios::app) << "x";
    result = ensure("qwen3.5-2b-q4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AiError::model_unavailable(
                                  "qwen3.5-2b-q4: download or repair the model in Settings"));
    EXPECT_TRUE(m_engine->start_failed());
    EXPECT_EQ(starts().size(), 1u);

    // A start that reaches readiness clears it.
    clear_script("qwen3.5-9b-q4");
    ASSERT_TRUE(ensure("qwen3.5-9b-q4"));
    EXPECT_FALSE(m_engine->start_failed());
}

TEST_F(EngineFixture, GenerateJobs) {
    // Each case has the fake's script, the job's schema (nullopt for none, json null for a stored
    // "null"), a streaming flag, the expected result, and whether the request body must carry
    // response_format.
    struct Case {
        const char* name;
        json script;
        std::optional<json> schema;
        bool stream;
        Result<Reply> expected;
        bool response_format;
    };
    const json schema = {{"type", "object"}};
    // What the table pins down: a non-streamed reply to a schema must parse as JSON but need not
    // match the schema's type. An empty or non-JSON reply is a parse error, and a reply that is
    // only a think block is empty. Streamed replies are neither parsed nor stripped, and they omit
    // response_format even with a schema. finish_reason "length" maps to truncated with max_tokens
    // 16.
    const std::vector<Case> cases = {
        {"array answer to an object schema",
         {{"answer", "[1]"}},
         schema,
         false,
         Reply(CompleteReply{"[1]"}),
         true},
        {"empty answer to a schema", {{"answer", ""}}, schema, false, fail(AiError::parse()), true},
        {"non-json answer to a schema",
         {{"answer", "nope"}},
         schema,
         false,
         fail(AiError::parse()),
         true},
        {"think block only",
         {{"answer", "<think>x</think>"}},
         std::nullopt,
         false,
         fail(AiError::empty_response()),
         false},
        {"null schema is no schema",
         {{"answer", "text"}},
         json(nullptr),
         false,
         Reply(CompleteReply{"text"}),
         false},
        {"string schema",
         {{"answer", "\"s\""}},
         json("a string"),
         false,
         Reply(CompleteReply{"\"s\""}),
         true},
        {"streamed with schema, not json",
         {{"pieces", {"no", "t json"}}},
         schema,
         true,
         Reply(CompleteReply{"not json"}),
         false},
        {"streamed empty",
         {{"pieces", json::array()}},
         std::nullopt,
         true,
         Reply(CompleteReply{""}),
         false},
        {"streamed think block kept",
         {{"pieces", {"<think>a</think>", "b"}}},
         std::nullopt,
         true,
         Reply(CompleteReply{"<think>a</think>b"}),
         false},
        {"cut",
         {{"answer", "c"}, {"finish_reason", "length"}},
         std::nullopt,
         false,
         fail(AiError::truncated(16)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the model's script before its request, so no case sees the answer of
        // an earlier one.
        script("qwen3.5-4b-q4", c.script);
        std::vector<std::string> pieces;
        auto result = generate("qwen3.5-4b-q4", job(c.schema, c.stream), &pieces);
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (result) {
            EXPECT_EQ(std::get<CompleteReply>(*result).text,
                      std::get<CompleteReply>(*c.expected).text);
        } else {
            EXPECT_EQ(result.error(), c.expected.error());
        }
        json body = last_chat_body();
        EXPECT_EQ(body.contains("response_format"), c.response_format);
        // The instruction and the compact schema are appended to the system message for any
        // non-null schema, streamed or not. response_format follows its own rule per case.
        const bool appended = c.schema && !c.schema->is_null();
        EXPECT_EQ(body["messages"][0]["content"],
                  appended ? "Sys" + k_instruction + ::orvel::json::dump(*c.schema) : "Sys");
        // For a successful streamed job, the deltas given to the callback concatenate to exactly
        // the reply text.
        if (c.stream && result) {
            std::string joined;
            for (auto& p : pieces)
                joined += p;
            EXPECT_EQ(joined, std::get<CompleteReply>(*result).text);
        }
    }
}

TEST_F(EngineFixture, EmbedJobs) {
    // Two inputs give two vectors, and the fake's vectors have 1024 values.
    auto ok = embed("qwen3-embedding-0.6b-q8", {" a ", "b"});
    ASSERT_TRUE(ok) << ok.error().message();
    const auto& vectors = std::get<EmbeddedReply>(*ok).vectors;
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0].size(), 1024u);

    // An HTTP 500 from the embedding endpoint, even with a JSON error body, surfaces as a parse
    // error.
    script("qwen3-embedding-0.6b-q8", {{"embed_status", 500}, {"error_body", R"({"error":1})"}});
    auto refused = embed("qwen3-embedding-0.6b-q8", {"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AiError::parse());

    // A chat model for an embed job: the engine starts, then the job fails.
    auto wrong = embed("qwen3.5-2b-q4", {"a"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), AiError::parse());
    EXPECT_EQ(m_engine->model(), "qwen3.5-2b-q4");
}

}  // namespace
}  // namespace orvel::local

// The engine owner's mode of this binary, as the real program runs it: the process ends at once
// with 0 or 1 when the owner is done.
int main(int argc, char** argv) {
    // Owner mode: argv[2] is the engine path and argv[3..] are the engine's arguments. With
    // engine_owner_args, that is "/opt/engine" and everything from "--model" on. A missing path
    // exits with 2. Ignoring SIGPIPE turns writes to a closed peer into errors instead of killing
    // the process.
    if (argc >= 2 && std::string(argv[1]) == "--engine-owner") {
        ::signal(SIGPIPE, SIG_IGN);
        if (argc < 3) std::_Exit(2);
        std::vector<std::string> args(argv + 3, argv + argc);
        boost::asio::io_context io;
        int code = 1;
        boost::asio::co_spawn(io, orvel::local::run_engine_owner(argv[2], std::move(args)),
                              [&](std::exception_ptr e, orvel::Result<void> r) {
                                  // The exit code is 0 only when the coroutine neither threw nor
                                  // returned an error. Stopping io ends run(). _Exit then skips
                                  // static destructors and atexit handlers, so the test
                                  // framework's state is never torn down in the child.
                                  code = (!e && r) ? 0 : 1;
                                  io.stop();
                              });
        io.run();
        std::_Exit(code);
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
