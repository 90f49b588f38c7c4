"""Module simulator core: protocol vocabulary, framing, the simulated module with
its entity handlers, transports and the control channel."""
