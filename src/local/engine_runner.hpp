#pragma once
// The engine state as the worker's job runner.

#include <memory>

#include "local/engine.hpp"
#include "local/worker.hpp"

namespace orvel::local {

std::unique_ptr<JobRunner> make_engine_runner(LocalEngine engine);

}  // namespace orvel::local
