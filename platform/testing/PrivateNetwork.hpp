#pragma once

namespace velantrix::testing {

// The calling thread in a network namespace of its own, with its loopback up, while the object
// lives: the sockets it opens, the programs it starts and the kernel's listings of sockets it asks
// for see that namespace only, so what other programs of the machine hold (tens of thousands of
// connections of some test or benchmark running beside) cannot reach a test. The namespace has a
// TCP connection table of its own where the kernel offers one (Linux 6.1 on), so that a listing
// does not walk the other namespaces' sockets either. Making a namespace needs the right to (root
// has it here); without it the thread stays where it was (entered() false) and the test runs
// among the machine's sockets.
class PrivateNetwork {
  public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool entered() const { return original_ >= 0; }

  private:
    // The namespace the thread came from, to go back to.
    int original_ = -1;
};

}  // namespace velantrix::testing
