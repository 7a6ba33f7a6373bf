#pragma once
// Start-up starts the HTTP listener through this seam and stops it after an Escape.

#include <functional>
#include <memory>
#include <string>

namespace ravelin {

struct Listener {
  virtual ~Listener();
  virtual void start() = 0;
  // Stops the listener and waits for its end.
  virtual void stop() = 0;
  // After start(): "" once it listens, else the reason it cannot ("web server cannot listen on
  // port 80: port in use by another program"). May wait briefly for the listener to bind.
  virtual std::string listen_problem() { return ""; }
};

using ListenerFactory = std::function<std::unique_ptr<Listener>(long port)>;

}  // namespace ravelin
