// dataline: not built yet.
