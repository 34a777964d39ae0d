// Message box presenter: not built yet.
