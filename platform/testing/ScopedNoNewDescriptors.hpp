#pragma once

namespace velantrix::testing {

// While it lives, the process cannot open another descriptor (the soft limit is set to the
// lowest free descriptor number); the old limit comes back when it goes or at restore().
class ScopedNoNewDescriptors {
  public:
    ScopedNoNewDescriptors();
    ~ScopedNoNewDescriptors() { restore(); }
    ScopedNoNewDescriptors(const ScopedNoNewDescriptors&) = delete;
    ScopedNoNewDescriptors& operator=(const ScopedNoNewDescriptors&) = delete;

    bool active() const { return previous_ >= 0; }
    void restore();

  private:
    long previous_ = -1;
};

}  // namespace velantrix::testing
