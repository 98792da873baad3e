// The engine state as the worker's job runner. Kept apart from the worker so that the worker can
// be built and tested against a scripted runner without the engine and its HTTP stack.

#include <memory>
#include <string>
#include <utility>

#include "local/engine_runner.hpp"

namespace orvel::local {

namespace {

class EngineRunner final : public JobRunner {
  public:
    explicit EngineRunner(LocalEngine engine) : m_engine(std::move(engine)) {}
    boost::asio::awaitable<Result<Reply>> run_job(std::string model, JobKind kind,
                                                  const DeltaCallback& on_delta) override {
        return m_engine.run_job(std::move(model), std::move(kind), on_delta);
    }
    boost::asio::awaitable<void> stop() override { return m_engine.stop(); }
    boost::asio::awaitable<void> engine_ended() override { return m_engine.owner_ended(); }
    bool start_failed() const override { return m_engine.start_failed(); }

  private:
    LocalEngine m_engine;  // the worker's engine state, released with the runner
};

}  // namespace

std::unique_ptr<JobRunner> make_engine_runner(LocalEngine engine) {
    return std::make_unique<EngineRunner>(std::move(engine));
}

}  // namespace orvel::local
