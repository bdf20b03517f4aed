"""Stand-in for the package's user-id utility."""
USER_ID = "zx-user-0001"


def get_user_id():
    """The current user's id (a fixed stand-in value)."""
    return USER_ID
