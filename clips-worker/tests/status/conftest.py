from platform_fixtures import clean_env as clean_env
from platform_fixtures import platforms as platforms
from studio import studio as studio
