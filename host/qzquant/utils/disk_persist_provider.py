"""The framework's disk persistence provider: one file per key under a folder."""
import os


class DiskPersistProvider:
    def __init__(self, path="./persist"):
        self._path = path

    @property
    def path(self):
        return self._path

    def store(self, key, value):
        os.makedirs(self._path, exist_ok=True)
        with open(os.path.join(self._path, key), "wb") as f:
            f.write(value)

    def load(self, key, large_file=False):
        try:
            with open(os.path.join(self._path, key), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
