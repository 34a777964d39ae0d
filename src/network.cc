// network: not built yet.
