# Source files compiled alone even in unity builds (paths under the project's
# root): each declares file-local names that another file of its batch
# declares too.
set(CORVANE_UNITY_ALONE
)
