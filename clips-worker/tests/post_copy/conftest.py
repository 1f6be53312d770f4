from creative_openai import openai as openai
