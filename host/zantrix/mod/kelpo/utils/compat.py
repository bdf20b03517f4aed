"""Stand-in for the package's compatibility module: pandas has no panel any
more, so `pd_Panel` is a small object of our own over a mapping of frames."""


class pd_Panel:
    """A three-axis view of several frames: items are the frames' columns when
    built with orient="minor" (each item a frame of codes by time), else the
    codes."""

    def __init__(self, frames, orient="items"):
        self.frames = dict(frames)
        self.orient = orient

    @classmethod
    def from_dict(cls, data, orient="items"):
        return cls(data, orient=orient)

    @property
    def minor_axis(self):
        return list(self.frames)

    @property
    def items(self):
        if self.orient != "minor":
            return list(self.frames)
        names = []
        for frame in self.frames.values():
            names.extend(c for c in frame.columns if c not in names)
        return names

    def __getitem__(self, key):
        if self.orient != "minor":
            return self.frames[key]
        import pandas as pd

        return pd.DataFrame({code: frame[key] for code, frame in self.frames.items() if key in frame.columns})

    def __len__(self):
        return len(self.items)

    def __repr__(self):
        return "<pd_Panel {} of {}>".format(self.orient, list(self.frames))
