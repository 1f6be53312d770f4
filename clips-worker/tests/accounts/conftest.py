from platform_fixtures import clean_env as clean_env
from platform_fixtures import platforms as platforms
from platform_fixtures import vault as vault
