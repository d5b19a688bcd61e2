// Nothing of its own: the target precompiles GoogleTest's header.
