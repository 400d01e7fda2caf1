#pragma once

namespace velantrix::testing {

// Sets the process's file-creation mask while it lives and restores the old one afterwards.
class ScopedUmask {
  public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    unsigned old_;
};

}  // namespace velantrix::testing
