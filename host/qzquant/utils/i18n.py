"""Message translation: the stand-in catalogue is empty unless a test fills it."""
catalogue = {}


def gettext(text):
    return catalogue.get(text, text)
