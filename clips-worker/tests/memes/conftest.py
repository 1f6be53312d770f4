from creative_openai import openai as openai
from meme_studio import studio as studio
from meme_studio import youtube as youtube
from platform_fixtures import clean_env as clean_env
