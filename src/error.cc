// error: not built yet.
