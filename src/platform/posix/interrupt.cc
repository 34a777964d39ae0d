// Stop requests: not built yet.
