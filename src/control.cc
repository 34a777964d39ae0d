// control: not built yet.
