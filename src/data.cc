// data: not built yet.
