#pragma once
// The program's "terminating" flag. The controller sets it when the program begins to end;
// long-running lookups and worker loops read it and give up at once, so that the workers
// finish quickly. Any thread may read it.

namespace kx {

bool ApplicationTerminating() noexcept;
void SetApplicationTerminating(bool value) noexcept;

}  // namespace kx
