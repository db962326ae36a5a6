#pragma once
// Shows the hourglass cursor for the life of the object and puts the previous cursor back
// on every way out, failures included. Outside a window program's main thread (worker
// threads, tools without windows) it does nothing.

class TKXBusyCursor {
 public:
  TKXBusyCursor();
  ~TKXBusyCursor();
  TKXBusyCursor(const TKXBusyCursor&) = delete;
  TKXBusyCursor& operator=(const TKXBusyCursor&) = delete;

 private:
  bool shown_ = false;
};
