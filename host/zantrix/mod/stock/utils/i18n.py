from qzquant.utils.i18n import gettext  # noqa: F401
