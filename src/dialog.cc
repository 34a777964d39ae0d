// dialog: not built yet.
