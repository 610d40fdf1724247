#include "framework/app.hpp"

namespace pelnira::framework {

App::App(AppOptions opts)
    : paths_(std::move(opts.paths)),
      stores_(paths_.local_data),
      main_loop_(opts.main_loop ? std::move(opts.main_loop) : std::make_unique<QueueMainLoop>()),
      runtime_(std::make_unique<Runtime>(opts.workers, opts.blocking_threads)) {}

App::~App() {
  // Tasks may still hold references to the state objects: stop them first.
  runtime_->shutdown();
}

}  // namespace pelnira::framework
